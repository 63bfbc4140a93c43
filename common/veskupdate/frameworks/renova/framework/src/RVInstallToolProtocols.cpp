#include "Renova/RVInstallToolProtocols.hpp"

std::shared_ptr<ipc::Connection> RVInstallToolConnection(const QString& socket) {
  auto connection = ipc::Connection::ToPath(socket);
  connection->RequirePeerUid(0);
  return connection;
}

bool RVInstallToolAnswers(const QString& socket, std::chrono::milliseconds quietLimit, foundation::Error* error) {
  auto connection = RVInstallToolConnection(socket);
  connection->Resume();
  ipc::Message reply;
  foundation::Error failure =
      connection->SendSync(RVInstallToolWire::kCompatibleVersionSelector, ipc::Message(), &reply, quietLimit);
  connection->Invalidate();
  if (error) *error = failure;
  return !failure && reply.arguments.at(0).isInteger();
}
