/*
 * Runs child processes for one client connection. A launch request starts a child with three
 * pipes, gives it a session and reports the launch; a notifier on the child's pidfd later reaps
 * it, reports its end, drops the session and answers the request. Requests and notifiers share the
 * main thread, which fixes the order of the two reports, while the mutex guards the sessions, the
 * connection, the child count and the end handler. When the connection is lost, the children are
 * sent SIGTERM and are still reaped by their notifiers.
 */
#include "VeskTask/VeskTaskService.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

#include "foundation/bundle.hpp"
#include "foundation/localized_string.hpp"
#include "platform/logger.hpp"

namespace {

const char kIdentifierVariable[] = "vesk_framework_task_identifier";

// QUuid prints lower-case digits in braces; here a group such as 9f3c becomes 9F3C and the braces
// go.
QString UuidText(const QUuid& identifier) { return identifier.toString(QUuid::WithoutBraces).toUpper(); }

}  // namespace

// The launch request's answer, kept until the child ends; answered at most once.
struct VeskTaskService::PendingReply {
  VeskTaskServiceProtocol::Reply reply;
  bool answered = false;

  // The first answer wins: after a death by signal has been answered with an error, the closing
  // empty answer has no effect. The flag is set before the call, so a nested Answer() does
  // nothing, and the callback is dropped afterwards to release what it captured.
  void Answer(const foundation::Error& error) {
    if (answered) return;
    answered = true;
    if (reply) reply(error);
    reply = nullptr;
  }
};

// VeskTaskSession ------------------------------------------------------------------------

VeskTaskSession::VeskTaskSession(std::shared_ptr<process::Child> task, const QUuid& identifier)
    : identifier_(identifier), task_(std::move(task)) {}

void VeskTaskSession::setHandles(process::FileHandle input, process::FileHandle output, process::FileHandle error) {
  standard_input_ = std::move(input);
  standard_output_ = std::move(output);
  standard_error_ = std::move(error);
}

// Only sends the signal. The session stays listed until the termination watch has seen the child
// end.
void VeskTaskSession::terminate() {
  if (task_) task_->Signal(SIGTERM);
}

// VeskTaskService ------------------------------------------------------------------------

VeskTaskService::VeskTaskService() = default;

// Signals the children without waiting. Each notifier holds its child and refers to the service
// only weakly, so the child can still be reaped after the service is gone.
VeskTaskService::~VeskTaskService() { terminateAll(); }

// Returns a copy, which lets terminateAll() signal the children without holding the lock.
std::vector<std::shared_ptr<VeskTaskSession>> VeskTaskService::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::weak_ptr<ipc::Connection> VeskTaskService::xpcConnection() const {
  std::lock_guard lock(mutex_);
  return xpc_connection_;
}

void VeskTaskService::setXpcConnection(std::weak_ptr<ipc::Connection> connection) {
  std::lock_guard lock(mutex_);
  xpc_connection_ = std::move(connection);
}

int VeskTaskService::runningChildren() const {
  std::lock_guard lock(mutex_);
  return running_children_;
}

// The handler is called after each ended child with the count already lowered, so it may compare
// runningChildren() with 0.
void VeskTaskService::setChildEndedHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  child_ended_handler_ = std::move(handler);
}

foundation::Error VeskTaskService::makeError(const QString& key, qint64 code, const foundation::Error& underlying) const {
  return foundation::Error(QStringLiteral("VeskTaskService"), code, foundation::LocalizedString(key), underlying);
}

void VeskTaskService::taskWithExecutable(const QString& executable, const QStringList& arguments,
                                         const QUuid& identifier, Reply reply) {
  // Only a plain name beside the service's own executable may run.
  QString path = foundation::Bundle::Main().pathForAuxiliaryExecutable(executable);
  if (path.isEmpty()) {
    platform::ErrorLogger().Print("[ERROR] Missing embedded executable: " + executable.toStdString());
    // A plain name that is not found gives ENOENT; a name that is not plain gives EINVAL, as it
    // was never eligible.
    int number = foundation::Bundle::IsPlainName(executable) ? ENOENT : EINVAL;
    reply(makeError(QStringLiteral("service.error.launch"), number, foundation::Error::Posix(number)));
    return;
  }
  // A session blocks its identifier only while its child has not been reaped.
  if (auto existing = sessionWithIdentifier(identifier); existing && !existing->task()->reaped()) {
    platform::ErrorLogger().Print("[WARNING] Session for " + UuidText(identifier).toStdString() + " already exists.");
    reply(makeError(QStringLiteral("task.error.duplicate"), 0));
    return;
  }

  process::Options options;
  options.path = path.toStdString();
  for (const QString& argument : arguments) options.arguments.push_back(argument.toStdString());
  options.environment = std::vector<std::string>{(QString::fromLatin1(kIdentifierVariable) + QLatin1Char('=') + UuidText(identifier)).toStdString()};
  options.stdio = {process::Stdio::kPipe, process::Stdio::kPipe, process::Stdio::kPipe};
  int number = 0;
  std::shared_ptr<process::Child> child = process::Child::Start(options, nullptr, &number);
  if (!child) {
    reply(makeError(QStringLiteral("service.error.launch"), number, foundation::Error::Posix(number)));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Raised before the watch is set up, so the watch's decrement always has its increment.
    ++running_children_;
  }
  auto pending = std::make_shared<PendingReply>();
  pending->reply = std::move(reply);
  // This runs on the main thread, so the notifier cannot fire before the method returns. Even for
  // a child that has already ended, the session is listed and the launch report sent before the
  // termination report.
  watchTermination(child, identifier, pending);

  // Start() returns only once the program has been executed, so the child has run, however
  // soon it may have ended: it gets a session and a launch report with its pipes like any
  // other, and its end is reported when the termination watch sees it. Answering such a
  // child as gone at once would drop every line it wrote, and which children that hit would
  // depend on how busy the machine is.
  auto session = std::make_shared<VeskTaskSession>(child, identifier);
  // The pipe ends are moved out of the child object, so they live as long as the session does and
  // not as long as the notifier, which also holds the child.
  session->setHandles(process::MakeFileHandle(std::move(child->standardInput())),
                      process::MakeFileHandle(std::move(child->standardOutput())),
                      process::MakeFileHandle(std::move(child->standardError())));
  addSession(session);
  if (auto connection = xpcConnection().lock()) {
    VeskTaskWire::ProgressProxy(connection).taskWithIdentifierDidLaunchProcess(
        identifier, child->pid(), session->standardInput(), session->standardOutput(), session->standardError());
  }
}

// A pidfd becomes readable when its process ends, so no thread has to block in a wait. The
// notifier needs the event loop of the thread this is called on, and it deletes itself after
// firing.
void VeskTaskService::watchTermination(std::shared_ptr<process::Child> child, const QUuid& identifier,
                                       std::shared_ptr<PendingReply> pending) {
  auto* notifier = new QSocketNotifier(child->pidfd(), QSocketNotifier::Read);
  std::weak_ptr<VeskTaskService> weak_self = weak_from_this();
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, child, identifier, pending, weak_self] {
    // The pidfd stays readable, so the notifier would fire again before its deletion. That
    // deletion is deferred because this code runs inside the notifier's own signal.
    notifier->setEnabled(false);
    notifier->deleteLater();
    // Reaps the child before looking for the service, so no zombie is left when the service is
    // gone.
    process::Termination termination = child->Wait();
    auto self = weak_self.lock();
    if (!self) return;
    // A death by signal answers the request with an error before the termination report.
    if (termination.reason != process::Termination::Reason::kExit && termination.status != 0) {
      pending->Answer(self->makeError(QStringLiteral("service.task.exit"), termination.status));
    }
    if (auto connection = self->xpcConnection().lock()) {
      VeskTaskWire::ProgressProxy(connection).taskWithIdentifierDidTerminateProcess(identifier, child->pid(),
                                                                                    termination.status);
    }
    // Done after the report; it also lets go of the session's pipe handles.
    self->removeSessionWithIdentifier(identifier);
    std::function<void()> ended;
    {
      std::lock_guard lock(self->mutex_);
      --self->running_children_;
      ended = self->child_ended_handler_;
    }
    // Reached with no earlier answer when the child exited by itself: an exit with status 3 counts
    // as no error here, and the 3 travels in the termination report.
    pending->Answer({});
    // Copied under the lock but called outside it, since the handler may call runningChildren(),
    // which locks again. It comes last, when the report and the answer have already been issued.
    if (ended) ended();
  });
}

void VeskTaskService::terminateTaskWithIdentifier(const QUuid& identifier, Reply reply) {
  if (auto session = sessionWithIdentifier(identifier)) {
    session->terminate();
    // Answers that the signal was issued, not that the child has ended; the end is told by the
    // termination report.
    reply({});
    return;
  }
  reply(makeError(QStringLiteral("task.error.notfound"), 404));
}

void VeskTaskService::terminateAll() {
  for (const auto& session : sessions()) session->terminate();
}

std::shared_ptr<VeskTaskSession> VeskTaskService::sessionWithIdentifier(const QUuid& identifier) const {
  std::lock_guard lock(mutex_);
  for (const auto& session : sessions_) {
    if (session->identifier() == identifier) return session;
  }
  return nullptr;
}

void VeskTaskService::addSession(std::shared_ptr<VeskTaskSession> session) {
  if (!session) return;
  std::lock_guard lock(mutex_);
  auto changed = sessions_;
  changed.push_back(std::move(session));
  sessions_ = std::move(changed);
}

void VeskTaskService::removeSessionWithIdentifier(const QUuid& identifier) {
  std::lock_guard lock(mutex_);
  auto changed = sessions_;
  for (auto it = changed.begin(); it != changed.end(); ++it) {
    if ((*it)->identifier() == identifier) {
      changed.erase(it);
      sessions_ = std::move(changed);
      return;
    }
  }
}

// VeskTaskServiceDelegate ----------------------------------------------------------------

bool VeskTaskServiceDelegate::listenerShouldAcceptNewConnection(ipc::Listener&,
                                                                 const std::shared_ptr<ipc::Connection>& newConnection) {
  auto service = std::make_shared<VeskTaskService>();
  // Launches and terminations run on the main thread, which also watches the children.
  newConnection->SetQueue(ipc::Queue::Main());
  // The export holds the service, while the service and the handlers below refer back through weak
  // pointers, so connection and service do not keep each other alive.
  VeskTaskWire::ExportService(*newConnection, service);
  std::weak_ptr<VeskTaskService> weak_service = service;
  auto end_all = [weak_service] {
    if (auto held = weak_service.lock()) held->terminateAll();
  };
  newConnection->SetInvalidationHandler(end_all);
  newConnection->SetInterruptionHandler(end_all);
  // Set before Resume(), so that the first launch already finds a connection for its reports.
  service->setXpcConnection(newConnection);
  service_ = service;
  connection_ = newConnection;
  newConnection->Resume();
  return true;
}
