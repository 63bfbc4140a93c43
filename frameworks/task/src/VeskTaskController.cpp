/*
 * Keeps the client's list of tasks, asks a task service to run and end them, and feeds what the
 * service reports back into the listed tasks. A launch lists the task first and sends the request
 * second, because replies and reports carry just a UUID and are matched to a task through the
 * list. Launch and termination reports arrive through the exported progress object, errors through
 * replies and the connection's error handler. An identifier that is no longer listed is ignored.
 * The mutex guards the list and is released before a signal is emitted or a report is passed to a
 * task.
 */
#include "VeskTask/VeskTaskController.hpp"

#include <QMetaObject>
#include <QPointer>

#include <csignal>

#include "foundation/localized_string.hpp"
#include "ipc/error.hpp"
#include "platform/logger.hpp"

VeskTaskController::VeskTaskController(const QString& service, const QString& executable, QObject* parent)
    : QObject(parent), executable_(executable), tasks_connection_(ipc::Connection::ToService(service)) {
  // The export and both handlers are in place before Resume(), so the connection never runs
  // without them. The export keeps a bare pointer to this controller, hence the invalidation in
  // the destructor.
  VeskTaskWire::ExportProgress(*tasks_connection_, this);
  tasks_connection_->SetInvalidationHandler(
      [] { platform::ErrorLogger().Print("[ERROR] Tasks XPC closed and unavailable."); });
  tasks_connection_->SetInterruptionHandler([] { platform::ErrorLogger().Print("[ERROR] Tasks XPC crashed."); });
  tasks_connection_->Resume();
}

VeskTaskController::~VeskTaskController() { invalidate(); }

void VeskTaskController::invalidate() { tasks_connection_->Invalidate(); }

// metaObject() is virtual, so a subclass with its own meta-object reports errors under its own
// class name.
QString VeskTaskController::errorDomain() const { return QString::fromLatin1(metaObject()->className()); }

// The caller gets a snapshot: QList shares its storage until one side changes, so later launches
// and removals do not disturb a loop over the result.
QList<std::shared_ptr<VeskTask>> VeskTaskController::tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

std::shared_ptr<VeskTask> VeskTaskController::taskWithIdentifier(const QUuid& identifier) const {
  std::lock_guard lock(mutex_);
  for (const auto& task : tasks_) {
    if (task->identifier() == identifier) return task;
  }
  return nullptr;
}

bool VeskTaskController::launchWithArguments(const QStringList& arguments, const std::shared_ptr<VeskTask>& task,
                                             foundation::Error* error) {
  return launchExecutable(executable_, arguments, task, error);
}

// False means a duplicate identifier, with `error` filled in when it is not null. True means only
// that the request was handed to the connection; a launch that fails later is told through
// launchDidReply(). `task` must not be null.
bool VeskTaskController::launchExecutable(const QString& executable, const QStringList& arguments,
                                          const std::shared_ptr<VeskTask>& task, foundation::Error* error) {
  const QUuid identifier = task->identifier();
  {
    // The check and the append share one lock, so two threads launching the same identifier cannot
    // both get it listed.
    std::lock_guard lock(mutex_);
    for (const auto& listed : tasks_) {
      if (listed->identifier() == identifier) {
        if (error) {
          *error = foundation::Error(errorDomain(), 500, foundation::LocalizedString(QStringLiteral("service.error.duplicate")));
        }
        return false;
      }
    }
    QList<std::shared_ptr<VeskTask>> changed = tasks_;
    changed.append(task);
    tasks_ = changed;
  }
  emit tasksChanged();
  // A refusal by the service and a failure of the connection both end in launchDidReply(), so
  // either way the task gets the same cleanup. The identifier is captured instead of the task, so
  // a task removed meanwhile is simply not found.
  VeskTaskWire::ServiceProxy proxy(tasks_connection_,
                                   [this, identifier](const foundation::Error& failure) { launchDidReply(identifier, failure); });
  proxy.taskWithExecutable(executable, arguments, identifier,
                           [this, identifier](const foundation::Error& failure) { launchDidReply(identifier, failure); });
  return true;
}

void VeskTaskController::launchDidReply(const QUuid& identifier, const foundation::Error& error) {
  // No error means the child ran and exited by itself; its end is handled by the termination
  // report.
  if (!error) return;
  std::shared_ptr<VeskTask> task = taskWithIdentifier(identifier);
  // Must come before the removal below, since errors for unlisted tasks are dropped. A launch
  // refused with ENOENT thus queues its error first and leaves the list second.
  taskWithIdentifierDidEncounterError(identifier, error);
  if (!task) return;
  // A launch that failed before any process ran gets no termination report: free the
  // identifier now instead of keeping a task listed that never runs.
  if (task->processIdentifier() == 0) {
    removeTaskWithIdentifier(identifier);
    return;
  }
  // The service that ran the child died: the child died with it (its death signal is
  // SIGKILL) and no termination report will come. Report the end here, so the task does not
  // stay listed for ever with a dead process id. Only this launch's own request tells, so a
  // task launched in a new service meanwhile is not touched.
  if (error.domain() == QLatin1String(ipc::kConnectionErrorDomain) && error.code() == ipc::kConnectionInterrupted) {
    taskWithIdentifierDidTerminateProcess(identifier, task->processIdentifier(), SIGKILL);
  }
}

void VeskTaskController::terminateTask(const std::shared_ptr<VeskTask>& task) {
  const QUuid identifier = task->identifier();
  // Set before the request goes out: a child that dies of the SIGTERM makes the service answer the
  // launch with an error, and this flag keeps that expected error from the delegate.
  task->setTerminationPending(true);
  auto deliver = [this, identifier](const foundation::Error& failure) { taskWithIdentifierDidEncounterError(identifier, failure); };
  VeskTaskWire::ServiceProxy proxy(tasks_connection_, deliver);
  proxy.terminateTaskWithIdentifier(identifier, deliver);
}

void VeskTaskController::removeTaskWithIdentifier(const QUuid& identifier) {
  std::shared_ptr<VeskTask> task = taskWithIdentifier(identifier);
  if (!task) return;
  // A running process is asked to end, but the removal does not wait for it. After a termination
  // report the process identifier is already 0, so no request is sent for a finished child.
  if (task->processIdentifier() != 0) terminateTask(task);
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    QList<std::shared_ptr<VeskTask>> changed = tasks_;
    for (qsizetype i = 0; i < changed.size(); ++i) {
      if (changed[i]->identifier() == identifier) {
        changed.removeAt(i);
        removed = true;
        break;
      }
    }
    // The search is repeated under the lock because another thread may have removed the task since
    // the lookup above; the signal is then emitted only by the call that really removed it.
    if (removed) tasks_ = changed;
  }
  if (removed) emit tasksChanged();
}

void VeskTaskController::taskWithIdentifierDidEncounterError(const QUuid& identifier, const foundation::Error& error) {
  if (!error) return;
  // Whether the task is still listed is judged now, on arrival: a termination report that
  // follows this error on the connection's queue must not make it vanish.
  std::shared_ptr<VeskTask> task = taskWithIdentifier(identifier);
  if (!task || task->terminationPending()) return;
  // The code is kept and the original error nested, so ENOENT from the service (2 on Linux) still
  // shows as code 2, now under this controller's domain.
  foundation::Error wrapped(errorDomain(), error.code(),
                            foundation::LocalizedString(QStringLiteral("service.error.service")), error);
  // Runs later on the controller's own thread, and not at all if the controller is destroyed
  // first. The closure holds the task, which launchDidReply() may take off the list right after
  // this call.
  QMetaObject::invokeMethod(
      this,
      [task, wrapped] {
        // Checked again because termination may have been requested while the call was queued.
        if (task->terminationPending()) return;
        task->didEncounterError(wrapped);
      },
      Qt::QueuedConnection);
}

void VeskTaskController::taskWithIdentifierDidLaunchProcess(const QUuid& identifier, qint64 processIdentifier,
                                                            process::FileHandle inputHandle,
                                                            process::FileHandle outputHandle,
                                                            process::FileHandle errorHandle) {
  if (auto task = taskWithIdentifier(identifier)) {
    task->didLaunchProcess(processIdentifier, std::move(inputHandle), std::move(outputHandle), std::move(errorHandle));
  }
}

void VeskTaskController::taskWithIdentifierDidTerminateProcess(const QUuid& identifier, qint64 processIdentifier,
                                                               qint64 terminationStatus) {
  auto task = taskWithIdentifier(identifier);
  if (!task) return;
  // The task is told before it is delisted: this resets its process identifier, without which the
  // removal would send a needless termination request.
  task->didTerminateProcess(processIdentifier, terminationStatus);
  removeTaskWithIdentifier(identifier);
}
