// vesk.ostrel.update.install: installs packages for the framework through the privileged
// install tool, one process per connection; a pending authority request ends when the
// framework goes.
#include "RVIsolatedInstall/RVIsolatedInstall.hpp"
#include "Renova/RVIsolatedProtocols.hpp"
#include "Renova/RVIsolatedServiceEntry.hpp"

int main(int argc, char** argv) {
  std::shared_ptr<RVIsolatedInstall> install;
  return RVIsolatedServiceEntry(
      argc, argv,
      {.shouldAcceptNewConnection =
           [&](const std::shared_ptr<ipc::Connection>& connection) {
             install = std::make_shared<RVIsolatedInstall>(std::make_shared<RVIsolatedWire::ServiceProxy>(connection));
             RVIsolatedWire::Export(*connection, install);
             return true;
           },
       .connectionDidEnd = [&] {
         if (install) install->cancel();
       }});
}
