// vesk.ostrel.update.verify: assesses downloaded packages for the framework, one process per
// connection. It runs the tree's assessment tool, so it lives in the same tree.
#include "RVIsolatedVerify/RVIsolatedVerify.hpp"
#include "Renova/RVIsolatedProtocols.hpp"
#include "Renova/RVIsolatedServiceEntry.hpp"

int main(int argc, char** argv) {
  return RVIsolatedServiceEntry(argc, argv, {.shouldAcceptNewConnection = [](const std::shared_ptr<ipc::Connection>& connection) {
                                               RVIsolatedWire::Export(*connection, std::make_shared<RVIsolatedVerify>());
                                               return true;
                                             }});
}
