/*
 * Runs a helper process that serves a single connection and then exits. It sets up the listener,
 * lets the delegate accept or refuse the connection, and stays in the Qt event loop until that
 * connection ends. The exit status is 1 if no listener could be made or the connection was
 * refused, otherwise the event loop's own result.
 */
#include "Renova/RVIsolatedServiceEntry.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <cstdio>

#include "ipc/listener.hpp"

int RVIsolatedServiceEntry(int argc, char** argv, RVIsolatedServiceDelegate delegate) {
  QCoreApplication application(argc, argv);
  foundation::Error error;
  auto listener = ipc::Listener::ServiceListener(&error);
  if (!listener) {
    std::fprintf(stderr, "[renova] Not started as a service: %s\n", qPrintable(error.text()));
    return 1;
  }
  listener->SetQueue(ipc::Queue::Main());
  // Holds the accepted connection beyond the delegate call, so it can be invalidated after the
  // loop.
  std::shared_ptr<ipc::Connection> served;
  int status = 0;
  listener->SetDelegate([&](const std::shared_ptr<ipc::Connection>& connection) {
    if (!delegate.shouldAcceptNewConnection || !delegate.shouldAcceptNewConnection(connection)) {
      // quit() makes exec() return 0, so the refusal is remembered here for the exit status.
      status = 1;
      QCoreApplication::quit();
      return false;
    }
    // One connection per process: once it has ended, nothing is left to serve.
    auto ended = [did_end = delegate.connectionDidEnd, app = &application] {
      if (did_end) did_end();
      // Queued, so the quit is carried out by the application's own event loop, whichever thread
      // the handler runs on.
      QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    };
    connection->SetInvalidationHandler(ended);
    connection->SetInterruptionHandler(ended);
    connection->Resume();
    served = connection;
    return true;
  });
  listener->Resume();
  int result = application.exec();
  // Drop the connection while the event loop's objects still exist.
  if (served) served->Invalidate();
  listener.reset();
  return status != 0 ? status : result;
}
