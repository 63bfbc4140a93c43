#pragma once
// The host's side of a task service: one controller per service, connected at construction.
// It keeps the list of launched tasks, receives the service's launch and termination
// reports, and hands lines, errors and termination to each task and its delegate.
//
//   auto controller = new VeskTaskController("vesk.ostrel.webserver", "vesk.ostrel.service.webserver");
//   auto task = std::make_shared<VeskTask>();
//   task->setDelegate(delegate);                    // a std::shared_ptr<VeskTaskDelegate>
//   controller->launchWithArguments({"-adminport", "0"}, task, &error);
//   ...
//   controller->terminateTask(task);
//
// Threads: launch and terminate on the caller's thread; launch and termination reports,
// the delegate's termination call and the removal from `tasks` on the connection's queue;
// lines on the readers' threads; errors on the main thread (needs a QCoreApplication).
// `tasksChanged` is emitted on the thread that changed the list.
//
// When the service process dies, its children die with it: each task it ran gets the
// interruption error (on the main thread) and its termination with status SIGKILL (on the
// connection's queue), and leaves `tasks`.
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <memory>
#include <mutex>

#include "VeskTask/VeskTask.hpp"
#include "VeskTask/VeskTaskServiceProtocol.hpp"
#include "foundation/error.hpp"
#include "ipc/connection.hpp"

class VeskTaskController : public QObject, public VeskTaskServiceProgressProtocol {
  Q_OBJECT

 public:
  // Connects to the task service `service`; `executable` is what launchWithArguments runs.
  VeskTaskController(const QString& service, const QString& executable, QObject* parent = nullptr);
  // Invalidates the connection: the service then terminates every child it started for it.
  ~VeskTaskController() override;

  // The launched tasks not yet removed, in launch order. Each change stores a new list.
  QList<std::shared_ptr<VeskTask>> tasks() const;
  QString executable() const { return executable_; }
  const std::shared_ptr<ipc::Connection>& tasksConnection() const { return tasks_connection_; }

  // The first listed task with that identifier, or null.
  std::shared_ptr<VeskTask> taskWithIdentifier(const QUuid& identifier) const;
  // launchExecutable with the controller's executable.
  bool launchWithArguments(const QStringList& arguments, const std::shared_ptr<VeskTask>& task,
                           foundation::Error* error = nullptr);
  // Lists the task and asks the service to run `executable`. True means only that the
  // request was sent; everything later reaches the task. False (code 500,
  // "service.error.duplicate") when a task with the same identifier is listed.
  bool launchExecutable(const QString& executable, const QStringList& arguments, const std::shared_ptr<VeskTask>& task,
                        foundation::Error* error = nullptr);
  // Marks the task pending termination and asks the service to end it (SIGTERM). The task
  // stays listed until the service reports its end.
  void terminateTask(const std::shared_ptr<VeskTask>& task);
  // Drops a listed task, terminating it first when it still runs.
  void removeTaskWithIdentifier(const QUuid& identifier);
  // The common error path of replies and connection failures: an error of a listed task
  // that is not pending termination reaches the task, wrapped ("service.error.service"),
  // on the main thread. Listing is judged when the error arrives.
  void taskWithIdentifierDidEncounterError(const QUuid& identifier, const foundation::Error& error);

  // Reports from the service (on the connection's queue).
  void taskWithIdentifierDidLaunchProcess(const QUuid& identifier, qint64 processIdentifier,
                                          process::FileHandle inputHandle, process::FileHandle outputHandle,
                                          process::FileHandle errorHandle) override;
  void taskWithIdentifierDidTerminateProcess(const QUuid& identifier, qint64 processIdentifier,
                                             qint64 terminationStatus) override;

 signals:
  void tasksChanged();

 protected:
  // Subclasses with reports of their own call this first in their destructor, so that no
  // report reaches a half-destroyed object.
  void invalidate();

 private:
  QString errorDomain() const;
  void launchDidReply(const QUuid& identifier, const foundation::Error& error);

  const QString executable_;
  std::shared_ptr<ipc::Connection> tasks_connection_;
  mutable std::mutex mutex_;
  QList<std::shared_ptr<VeskTask>> tasks_;
};
