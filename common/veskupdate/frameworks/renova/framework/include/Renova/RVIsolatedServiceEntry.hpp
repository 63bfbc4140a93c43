#pragma once
// The frame of an isolated update service's program. The framework starts the service's
// program for each connection it opens (ipc::Connection::ToService), with the connection
// as descriptor 3; the program serves that one connection and ends when it is gone.
//
//   int main(int argc, char** argv) {
//     return RVIsolatedServiceEntry(argc, argv, {
//         .shouldAcceptNewConnection = [](const std::shared_ptr<ipc::Connection>& connection) {
//           auto object = std::make_shared<RVIsolatedParse>();
//           RVIsolatedWire::Export(*connection, object);
//           return true;
//         }});
//   }
#include <functional>
#include <memory>

#include "ipc/connection.hpp"

struct RVIsolatedServiceDelegate {
  // Runs on the main thread before the connection is resumed: exports the service object
  // (RVIsolatedWire::Export), keeps what it needs to call back (RVIsolatedWire::ServiceProxy
  // on the connection), may choose the connection's queue. False refuses the connection.
  std::function<bool(const std::shared_ptr<ipc::Connection>& connection)> shouldAcceptNewConnection;
  // Runs on the connection's queue once the framework has gone (it released its link, or its
  // process ended): cancels what is still in flight. Optional.
  std::function<void()> connectionDidEnd = {};
};

// Runs a QCoreApplication, serves the connection on descriptor 3 and returns 0 once it has
// ended; 1 when the process was not started as a service, or the delegate refused.
int RVIsolatedServiceEntry(int argc, char** argv, RVIsolatedServiceDelegate delegate);
