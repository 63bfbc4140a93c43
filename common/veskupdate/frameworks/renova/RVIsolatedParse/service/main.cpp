// vesk.ostrel.update.parse: reads update feeds for the framework, one process per
// connection, with no network or file access of its own to use.
#include "RVIsolatedParse/RVIsolatedParse.hpp"
#include "Renova/RVIsolatedProtocols.hpp"
#include "Renova/RVIsolatedServiceEntry.hpp"

int main(int argc, char** argv) {
  return RVIsolatedServiceEntry(argc, argv, {.shouldAcceptNewConnection = [](const std::shared_ptr<ipc::Connection>& connection) {
                                               RVIsolatedWire::Export(*connection, std::make_shared<RVIsolatedParse>());
                                               return true;
                                             }});
}
