// vesk.ostrel.update.download: the update framework's network transfers, one process per
// connection; whatever is still in flight when the framework goes is cancelled.
#include "RVIsolatedDownload/RVIsolatedDownload.hpp"
#include "Renova/RVIsolatedProtocols.hpp"
#include "Renova/RVIsolatedServiceEntry.hpp"

int main(int argc, char** argv) {
  std::shared_ptr<RVIsolatedDownload> download;
  return RVIsolatedServiceEntry(
      argc, argv,
      {.shouldAcceptNewConnection =
           [&](const std::shared_ptr<ipc::Connection>& connection) {
             download = std::make_shared<RVIsolatedDownload>(std::make_shared<RVIsolatedWire::ServiceProxy>(connection));
             RVIsolatedWire::Export(*connection, download);
             return true;
           },
       .connectionDidEnd = [&] {
         if (download) download->cancelAll();
       }});
}
