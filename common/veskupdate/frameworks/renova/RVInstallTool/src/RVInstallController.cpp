/*
 * Answers one connection's version, install and remove requests, and runs the installer as a child
 * process for an authorised install. Export binds the three selectors; removals and well-formed
 * install requests go through authorize(), which keeps one polkit answer for the connection. An
 * install then starts ostrel-install, tells the caller that it began, relays filtered output lines
 * until end of file or the deadline, reaps the child and replies with how it ended. The atomics
 * authorised_ and calls_ let the server's reaper thread see whether the connection may be closed.
 */
#include "RVInstallTool/RVInstallController.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCborArray>
#include <QFileInfo>
#include <cerrno>

#include "RVInstallTool/RVInstallerRelay.hpp"
#include "Renova/RVInstallToolProtocols.hpp"
#include "ipc/error.hpp"
#include "process/child.hpp"
#include "process/line_splitter.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::minutes kAuthorizationTimeout{5};

foundation::Error PosixError(int code, const QString& text) { return foundation::Error(QStringLiteral("posix"), code, text); }

// Writes `line` unless the pipe is full: a caller that does not read loses lines, never
// holds the installation up.
void Relay(int fd, const std::string& line) {
  for (;;) {
    ssize_t n = ::write(fd, line.data(), line.size());
    // Only an interrupted write is repeated. A full pipe gives EAGAIN, since the descriptor is
    // non-blocking, and the line is dropped.
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Only a regular file open for reading is a package: a folder, a pipe, a device, a socket, a
// descriptor opened with O_PATH or for writing only is refused before anything starts.
bool IsReadableRegularFile(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // O_PATH needs its own test: O_RDONLY is 0, so such a descriptor would otherwise look like one
  // open for reading. Read-write descriptors pass.
  if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_WRONLY) return false;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// An announced version as the installer takes it: short, printable, one line.
bool IsPlainVersion(const QString& version) {
  // The size is in UTF-16 units: 64 pass, 65 do not. A line feed is not printable, so the loop
  // below refuses it.
  if (version.isEmpty() || version.size() > 64) return false;
  for (QChar c : version)
    if (!c.isPrint()) return false;
  return true;
}

}  // namespace

RVInstallController::RVInstallController(QString executablePath, std::weak_ptr<ipc::Connection> connection)
    : executablePath_(std::move(executablePath)), connection_(std::move(connection)) {}

class RVInstallController::Call {
 public:
  explicit Call(RVInstallController& controller) : controller_(controller) { ++controller_.calls_; }
  ~Call() {
    // The count goes down before the handler runs, so a reaper woken by the handler no longer sees
    // this call in keepsConnection().
    --controller_.calls_;
    if (!controller_.authorised_ && controller_.unauthorisedCallEnded_) controller_.unauthorisedCallEnded_();
  }

 private:
  RVInstallController& controller_;
};

// Reads atomics and does not take lock_: authorize() holds that lock while polkit waits for the
// person, up to five minutes, and the reaper thread calling this would be stuck as long.
bool RVInstallController::keepsConnection() const { return authorised_ || calls_ > 0; }

void RVInstallController::SetUnauthorisedCallEndedHandler(std::function<void()> handler) {
  unauthorisedCallEnded_ = std::move(handler);
}

void RVInstallController::Export(ipc::Connection& connection) {
  // The controller must already be owned by a shared_ptr, or this reference is empty and no
  // request gets an answer. Being weak, it does not keep the controller alive through the
  // connection's handlers.
  std::weak_ptr<RVInstallController> self = weak_from_this();
  // A version request makes no Call, so it neither holds the connection open nor re-arms the idle
  // check.
  connection.Export(RVInstallToolWire::kCompatibleVersionSelector, [self](ipc::Message&, ipc::Reply reply) {
    if (auto controller = self.lock()) reply.Send(ipc::Message(QCborArray{controller->compatibleVersion()}));
  });
  connection.Export(RVInstallToolWire::kInstallPackageSelector, [self](ipc::Message& message, ipc::Reply reply) {
    auto controller = self.lock();
    if (!controller) return;
    // Declared after `controller`, so it is destroyed first, while the controller still exists. It
    // covers the reply too, which is sent before the scope ends.
    Call call(*controller);
    process::UniqueFd file = message.TakeDescriptor(message.arguments.at(0));
    QUuid identifier = message.arguments.at(1).toUuid();
    // A missing third argument reads as undefined, which like null means that no version was
    // announced. An empty string or a number is neither: toString() gives an empty text and
    // IsPlainVersion refuses it.
    QCborValue version = message.arguments.at(2);
    QString announced = version.toString();
    Termination end;
    // Malformed requests are turned down before authorize(), so they never cause a prompt, though
    // they still end as unauthorised calls.
    if (!file || identifier.isNull() || !IsReadableRegularFile(file.get()))
      end.error = PosixError(EINVAL, QStringLiteral("Invalid package descriptor."));
    else if (!(version.isUndefined() || version.isNull() || IsPlainVersion(announced)))
      end.error = PosixError(EINVAL, QStringLiteral("Invalid announced version."));
    else end = controller->installPackageFile(std::move(file), identifier, announced);
    reply.Send(ipc::Message(QCborArray{end.reason, end.status, ipc::EncodeError(end.error)}));
  });
  connection.Export(RVInstallToolWire::kRemoveToolSelector, [self](ipc::Message&, ipc::Reply reply) {
    auto controller = self.lock();
    if (!controller) return;
    Call call(*controller);
    reply.Send(ipc::Message(QCborArray{ipc::EncodeError(controller->removeTool())}));
  });
}

qint64 RVInstallController::compatibleVersion() const { return kRVInstallToolVersion; }

foundation::Error RVInstallController::authorize() {
  // Held across the polkit request, so a second call on this connection waits and then uses the
  // same answer instead of asking again.
  std::lock_guard hold(lock_);
  auto connection = connection_.lock();
  std::optional<ipc::PeerCredentials> peer = connection ? connection->peerCredentials() : std::nullopt;
  if (!peer) return PosixError(EPERM, QStringLiteral("The caller is unknown."));
  if (peer->uid == 0) {
    authorised_ = true;
    return {};
  }
  // Every outcome is kept, not just approval: after a denial, a timeout or a failed check, later
  // calls on this connection fail without a new prompt. Root was let through above without asking.
  if (!authorization_) authorization_ = RVCheckAuthorization(kRVInstallToolAction, peer->pid, peer->uid, kAuthorizationTimeout);
  switch (authorization_->outcome) {
    case RVAuthorizationResult::Outcome::kAllowed:
      authorised_ = true;
      return {};
    case RVAuthorizationResult::Outcome::kNoAnswer:
      return PosixError(ETIMEDOUT, QStringLiteral("No answer to the authorization request in time."));
    case RVAuthorizationResult::Outcome::kDenied:
      return PosixError(EPERM, QStringLiteral("Not authorized to install updates."));
    case RVAuthorizationResult::Outcome::kFailed:
      break;
  }
  return PosixError(EPERM, QStringLiteral("The authorization could not be checked: %1").arg(authorization_->reason));
}

RVInstallController::Termination RVInstallController::installPackageFile(process::UniqueFd file, const QUuid& identifier,
                                                                         const QString& announcedVersion) {
  Termination end;
  // An early return leaves reason and status at 0, the values of a normal end, so only `error`
  // shows that nothing ran.
  if ((end.error = authorize())) return end;
  QString installer = QFileInfo(executablePath_).absolutePath() + QStringLiteral("/ostrel-install");
  if (!QFileInfo(installer).isExecutable()) {
    end.error = PosixError(EINVAL, QStringLiteral("Invalid installer path: %1").arg(installer));
    return end;
  }
  process::Options options;
  options.path = installer.toStdString();
  options.arguments = {"install", "--package-fd", "3"};
  if (!announcedVersion.isEmpty()) options.arguments.insert(options.arguments.end(), {"--version", announcedVersion.toStdString()});
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  options.stdio = {process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kInherit};
  // Takes the bare descriptor number, which becomes 3 in the child as --package-fd says. `file`
  // must therefore stay open until Start has returned.
  options.extraDescriptors = {file.get()};

  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of programs the tool starts. An inherited write end would
  // delay the caller's end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    end.error = foundation::Error::Posix(errno);
    return end;
  }
  process::UniqueFd relayRead(out[0]), relayWrite(out[1]), errorRead(err[0]);
  ::close(err[1]);  // the installer's standard error goes to the tool's log, not to the caller
  ::fcntl(relayWrite.get(), F_SETFL, O_NONBLOCK);

  platform::Error startError;
  auto child = process::Child::Start(options, &startError);
  file.reset();
  if (!child) {
    end.error = PosixError(EINVAL, QStringLiteral("installer launch failed: %1").arg(QString::fromStdString(startError.text())));
    return end;
  }
  if (auto connection = connection_.lock()) {
    ipc::Message begin;
    QCborValue stdOut = begin.AddDescriptor(std::move(relayRead));
    // The write end is already closed, so the caller reads end of file here at once.
    QCborValue stdErr = begin.AddDescriptor(std::move(errorRead));
    begin.arguments = QCborArray{QCborValue(identifier), qint64(child->pid()), stdOut, stdErr};
    connection->Send(RVInstallToolWire::kDidBeginSelector, std::move(begin));
  }

  // Read the installer to its end, with a deadline for the whole run.
  auto deadline = Clock::now() + kRVInstallTimeout;
  process::LineSplitter splitter;
  int output = child->standardOutput().get();
  bool open = true;
  char buffer[8192];
  while (open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd wait{output, POLLIN, 0};
    // Waits are cut to 60 s: with 90 s left, one poll takes up to 60000 ms and the next the
    // remaining 30000. A poll that times out only goes round again to check the deadline.
    int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 60s).count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(output, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      open = false;
      // A last line without a line feed is still held by the splitter and passes the same filter
      // as the others.
      std::string rest = splitter.TakeRest();
      if (auto line = RVInstallerRelay::RelayedLine(rest)) Relay(relayWrite.get(), *line);
      break;
    }
    for (const std::string& line : splitter.Append({buffer, static_cast<std::size_t>(n)}))
      if (auto relayed = RVInstallerRelay::RelayedLine(line)) Relay(relayWrite.get(), *relayed);
  }
  // Past the deadline (or when its output ended early) the installer does not outlive this
  // call by more than its own exit.
  if (open) child->Signal(SIGKILL);
  // A pidfd becomes readable when its process exits. End of output is not yet an exit, so the
  // installer may use what is left of the deadline to finish.
  pollfd exited{child->pidfd(), POLLIN, 0};
  auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The clamp to 0 is needed once the deadline has passed, because poll takes a negative timeout
  // as waiting without limit.
  if (::poll(&exited, 1, static_cast<int>(std::max<std::chrono::milliseconds>(rest, 0ms).count())) <= 0)
    child->Signal(SIGKILL);
  process::Termination termination = child->Wait();
  // Closed before the reply is sent, so the caller can read the relayed lines to their end.
  relayWrite.reset();
  end.reason = termination.reason == process::Termination::Reason::kExit ? RVTaskTerminationReasonExit
                                                                          : RVTaskTerminationReasonUncaughtSignal;
  end.status = termination.status;
  return end;
}

// Unlinks the program file but does not stop the process: Linux keeps the file's contents while it
// runs, so the reply can still be sent.
foundation::Error RVInstallController::removeTool() {
  if (foundation::Error error = authorize()) return error;
  if (executablePath_.isEmpty()) return PosixError(ENOENT, {});
  // Only the tool's own program, never a path a caller names.
  if (::unlink(executablePath_.toLocal8Bit().constData()) != 0) return foundation::Error::Posix(errno);
  return {};
}
