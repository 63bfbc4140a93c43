#include "VeskTask/VeskTaskXPCEntry.hpp"

#include <QCoreApplication>
#include <QTimer>

#include "VeskTask/VeskTaskService.hpp"
#include "ipc/listener.hpp"
#include "platform/logger.hpp"

namespace {

// How long children may take to end after their client went away, before the service
// process ends (its children then get SIGKILL as their parent-death signal).
constexpr int kGraceMilliseconds = 5000;

}  // namespace

extern "C" int VeskTaskXPCEntry(void) {
  static int argc = 1;
  static char name[] = "vesk-task-service";
  static char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);

  foundation::Error error;
  auto listener = ipc::Listener::ServiceListener(&error);
  if (!listener) {
    platform::ErrorLogger().Print("[ERROR] Not started as a task service: " + error.text().toStdString());
    return 1;
  }
  listener->SetQueue(ipc::Queue::Main());
  VeskTaskServiceDelegate delegate;
  bool connection_gone = false;
  auto quit_when_idle = [&] {
    auto service = delegate.service();
    if (connection_gone && (!service || service->runningChildren() == 0)) QCoreApplication::quit();
  };
  listener->SetDelegate([&](const std::shared_ptr<ipc::Connection>& connection) {
    bool accepted = delegate.listenerShouldAcceptNewConnection(*listener, connection);
    auto on_gone = [&] {
      if (auto service = delegate.service()) service->terminateAll();
      if (connection_gone) return;
      connection_gone = true;
      QTimer::singleShot(kGraceMilliseconds, &application, [] { QCoreApplication::quit(); });
      quit_when_idle();
    };
    // One connection per service process: once it is gone, nothing is left to serve.
    connection->SetInvalidationHandler(on_gone);
    connection->SetInterruptionHandler(on_gone);
    delegate.service()->setChildEndedHandler(quit_when_idle);
    return accepted;
  });
  listener->Resume();
  int status = application.exec();
  // Drop the connection and the service while the event loop's objects still exist.
  if (auto connection = delegate.connection()) connection->Invalidate();
  return status;
}
