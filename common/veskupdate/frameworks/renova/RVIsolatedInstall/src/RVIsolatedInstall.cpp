/*
 * Takes authority and install requests one at a time on a serial worker and replies with a
 * foundation::Error that is empty on success. An authority request probes the tool's socket, and a
 * missing tool leads on to runAuthority, which starts the authority program and reads its JSON
 * answer from a pipe. An install hands the open package to the tool and blocks for the reply,
 * while reader threads turn installer lines into client calls. cancel() comes from another thread
 * and shares cancelled_ and pendingAuthority_ with the authority path, both under lock_.
 */
#include "RVIsolatedInstall/RVIsolatedInstall.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "Renova/RVInstallToolProtocols.hpp"
#include "bookmark/bookmark.hpp"
#include "foundation/bundle.hpp"
#include "ipc/error.hpp"
#include "process/child.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kToolVersionQuietLimit = 10s;
constexpr std::chrono::milliseconds kBusyToolPause = 250ms;
constexpr std::chrono::milliseconds kDrainTimeout = 5s;
// Checked after each read of up to 1024 bytes, so an answer can reach 5120 bytes before reading
// stops.
constexpr std::size_t kMaximumAnswer = 4096;

foundation::Error Posix(int code, const QString& text) { return foundation::Error(QStringLiteral("posix"), code, text); }

// Reads one line from `fd` until `deadline`, or until `stop` is signalled. Unset when none
// came (no answer, cancelled, or the program ended without answering).
enum class Wait { kAnswered, kClosed, kTimedOut, kCancelled };
// End of file after some bytes counts as an answer even without a newline. Bytes after the newline
// stay in `answer` too.
Wait ReadAnswer(int fd, int stop, Clock::time_point deadline, std::string* answer) {
  char buffer[1024];
  for (;;) {
    // Worked out afresh each round, so interrupted polls and partial reads don't extend the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return Wait::kTimedOut;
    pollfd wait[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    // One poll lasts at most 60 s, which keeps the count within int; with 150 s left it polls for
    // 60, 60 and 30.
    int ready = ::poll(wait, 2, static_cast<int>(std::min<std::chrono::milliseconds>(left, 60s).count()));
    if (ready < 0 && errno != EINTR) return Wait::kClosed;
    if (ready <= 0) continue;
    // Looked at before the data, so a cancel wins over an answer that arrives at the same moment.
    if (wait[1].revents) return Wait::kCancelled;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return answer->empty() ? Wait::kClosed : Wait::kAnswered;
    answer->append(buffer, static_cast<std::size_t>(n));
    if (answer->find('\n') != std::string::npos || answer->size() > kMaximumAnswer) return Wait::kAnswered;
  }
}

}  // namespace

// The offsets are the prefix lengths: "installer:STATUS: Copying\n" loses 17 characters and the
// outer spaces, giving kStatus with "Copying". An empty STATUS line is still kStatus, with null
// text.
RVInstallerLine RVParseInstallerLine(const QString& line) {
  auto trimmed = [](const QString& text) {
    QString t = text.trimmed();
    return t.isEmpty() ? QString() : t;
  };
  RVInstallerLine parsed;
  if (line.startsWith(QLatin1String("installer:%"))) {
    std::optional<int> percent = RVInstallerPercent(line.mid(11).trimmed().toStdString());
    if (!percent) return parsed;
    parsed.kind = RVInstallerLine::Kind::kPercent;
    parsed.percent = *percent;
  } else if (line.startsWith(QLatin1String("installer:STATUS:"))) {
    parsed.kind = RVInstallerLine::Kind::kStatus;
    parsed.text = trimmed(line.mid(17));
  } else if (line.startsWith(QLatin1String("installer:PHASE:"))) {
    parsed.kind = RVInstallerLine::Kind::kPhase;
    parsed.text = trimmed(line.mid(16));
  }
  return parsed;
}

RVIsolatedInstall::Configuration RVIsolatedInstall::DefaultConfiguration() {
  const foundation::Bundle& bundle = foundation::Bundle::Main();
  return {bundle.infoDictionary(), bundle.directory(), kRVInstallToolSocket,
          std::chrono::duration_cast<std::chrono::milliseconds>(kRVAuthorityTimeout) + 30s};
}

RVIsolatedInstall::RVIsolatedInstall(std::shared_ptr<RVIsolatedServiceProtocol> client, Configuration configuration)
    : client_(std::move(client)), configuration_(std::move(configuration)) {}

// QJsonObject keeps its keys sorted, so "first" is alphabetical, not the order in the information
// list. A missing or wrongly typed entry gives a null label.
QString RVIsolatedInstall::toolLabel() const {
  QJsonObject executables = configuration_.info.value(QStringLiteral("SMPrivilegedExecutables")).toObject();
  return executables.isEmpty() ? QString() : executables.keys().first();
}

void RVIsolatedInstall::requestAuthorityWithIdentifier(const QUuid& identifier, Reply reply) {
  // The captured shared_ptr keeps the object alive until the reply has been made, so the object
  // must itself be owned by a shared_ptr.
  worker_->Async([self = shared_from_this(), identifier, reply] { reply(self->requestAuthority(identifier)); });
}

void RVIsolatedInstall::installWithFile(const QByteArray& bookmark, const QUuid& identifier, const QString& announcedVersion,
                                        Reply withReply) {
  worker_->Async([self = shared_from_this(), bookmark, identifier, announcedVersion, withReply] {
    withReply(self->install(bookmark, identifier, announcedVersion));
  });
}

foundation::Error RVIsolatedInstall::requestAuthority(const QUuid& identifier) {
  if (toolLabel().isEmpty()) return Posix(EINVAL, QStringLiteral("Missing service name."));
  // Only a missing tool is set up: a busy one is running, and a second would not help.
  for (auto giveUp = Clock::now() + configuration_.busyPatience;;) {
    switch (RVInstallToolProbe(configuration_.toolSocket, kToolVersionQuietLimit)) {
      case RVInstallToolPresence::kAnswers:
        return {};
      case RVInstallToolPresence::kMissing:
        return runAuthority(identifier);
      case RVInstallToolPresence::kBusy:
        break;
    }
    {
      // Looked at between probes, so a cancel ends the busy wait without using up the rest of
      // busyPatience.
      std::lock_guard hold(lock_);
      if (cancelled_) return Posix(ECANCELED, QStringLiteral("The request was cancelled."));
    }
    // The time spent in probes counts too. With 10 s of patience and probes that return at once,
    // the 250 ms pause allows about 40 tries; even with no patience there is one.
    if (Clock::now() >= giveUp) return Posix(EBUSY, QStringLiteral("The install tool is busy. Try again in a moment."));
    std::this_thread::sleep_for(kBusyToolPause);
  }
}

foundation::Error RVIsolatedInstall::runAuthority(const QUuid& identifier) {
  QString name = configuration_.info.value(QStringLiteral("RVInstallAuthorityApp")).toString();
  // The name becomes two components of the path below, so it is checked before it is used: bundle
  // "/opt/s" and name "Auth" give "/opt/s/Auth/Auth".
  if (name.isEmpty() || !foundation::Bundle::IsPlainName(name))
    return Posix(EPERM, QStringLiteral("Missing required authority app Info.plist entry."));
  QString program = configuration_.bundle + QLatin1Char('/') + name + QLatin1Char('/') + name;
  if (!QFileInfo(program).isExecutable()) return Posix(EPERM, QStringLiteral("Missing required authority application."));

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return foundation::Error::Posix(errno);
  process::UniqueFd answer(ends[0]), answerWrite(ends[1]);
  process::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  {
    std::lock_guard hold(lock_);
    // Tested under the same lock that publishes the eventfd: a cancel either came earlier and is
    // seen here, or comes later and finds the descriptor to signal.
    if (cancelled_) return Posix(ECANCELED, QStringLiteral("The request was cancelled."));
    pendingAuthority_ = stop.get();
  }
  QString uuid = identifier.toString(QUuid::WithoutBraces);
  process::Options options;
  options.path = program.toStdString();
  options.arguments = {"-uuid", uuid.toStdString()};
  options.stdio = {process::Stdio::kNull, process::Stdio::kNull, process::Stdio::kInherit};
  options.extraDescriptors = {answerWrite.get()};
  auto child = process::Child::Start(options);
  // While this process held a write end, a program that exits without answering would cause no end
  // of file, and the wait would run to its timeout.
  answerWrite.reset();
  foundation::Error result;
  if (!child) {
    result = Posix(EPERM, QStringLiteral("Unable to launch authority application."));
  } else {
    std::string line;
    Wait wait = ReadAnswer(answer.get(), stop.get(), Clock::now() + configuration_.authorityTimeout, &line);
    // Text that is not one JSON object, such as a cut-off answer, yields an empty object; its uuid
    // then cannot match and the request is denied.
    QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (wait == Wait::kCancelled) {
      result = Posix(ECANCELED, QStringLiteral("The request was cancelled."));
    } else if (wait == Wait::kTimedOut) {
      result = Posix(ETIMEDOUT, QStringLiteral("No answer from the authority application."));
    } else if (wait == Wait::kClosed || object.value(QStringLiteral("uuid")).toString() != uuid) {
      // Only an answer to this request counts; an exit status is never taken for one.
      result = Posix(EPERM, QStringLiteral("Authority denied"));
    } else {
      // Beyond the uuid, an empty object means granted and any other key means refused. {"uuid":
      // U} succeeds; {"uuid": U, "error-localizedDescription": "No"} fails with EPERM and "No".
      object.remove(QStringLiteral("uuid"));
      if (!object.isEmpty()) {
        QString message = object.value(QStringLiteral("error-localizedDescription")).toString();
        std::fprintf(stderr, "Update Authority Error: %s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
        result = Posix(EPERM, message.isEmpty() ? QStringLiteral("Authority denied") : message);
      }
    }
    // The program has answered or lost its chance: it does not outlive the request.
    if (!child->TryWait()) {
      // The pidfd turns readable when the program exits. It gets two seconds to do so by itself,
      // then is killed, so that Wait() can reap it without hanging on a program that stays.
      pollfd exited{child->pidfd(), POLLIN, 0};
      if (::poll(&exited, 1, 2000) <= 0) child->Signal(SIGKILL);
      child->Wait();
    }
  }
  // Cleared before `stop` closes on return; otherwise cancel() could write to a closed or reused
  // descriptor number.
  std::lock_guard hold(lock_);
  pendingAuthority_ = -1;
  return result;
}

void RVIsolatedInstall::cancel() {
  std::lock_guard hold(lock_);
  // Stays set for the object's life, so later authority requests see it too.
  cancelled_ = true;
  if (pendingAuthority_ >= 0) {
    // ReadAnswer does not read the eventfd, so the signal persists and also ends a wait that has
    // not begun yet.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(pendingAuthority_, &one, sizeof one);
  }
}

foundation::Error RVIsolatedInstall::install(const QByteArray& bookmark, const QUuid& identifier, const QString& announcedVersion) {
  if (toolLabel().isEmpty()) return Posix(EINVAL, QStringLiteral("Missing service name."));
  // The package is opened here, as the framework's user; the tool gets only the descriptor.
  bookmark::Resolved resolved = bookmark::ResolveBookmark(std::string_view(bookmark.constData(), bookmark.size()));
  if (resolved.error || resolved.path.empty()) return Posix(EINVAL, QStringLiteral("Invalid package bookmark."));
  // O_NONBLOCK keeps open() from hanging on a FIFO, which the S_ISREG test then refuses. The test
  // uses the descriptor, so it judges the very file that is sent.
  process::UniqueFd package(::open(resolved.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (resolved.stale || !package || ::fstat(package.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return Posix(EINVAL, QStringLiteral("Invalid package path: %1").arg(QString::fromStdString(resolved.path)));

  // The begin message arrives on the tool connection's queue, before the reply.
  struct Readers {
    // Guards the vector between the connection's handler and the drain below. Reader threads take
    // statusLock instead, so the drain can hold this one while it waits for them.
    std::mutex lock;
    std::vector<std::unique_ptr<RVLineReader>> readers;
    // The installer's last STATUS line: after a failure, its reason.
    std::mutex statusLock;
    QString lastStatus;
  };
  auto readers = std::make_shared<Readers>();
  auto client = client_;
  auto tool = RVInstallToolConnection(configuration_.toolSocket);
  tool->Export(RVInstallToolWire::kDidBeginSelector, [readers, client, identifier](ipc::Message& message, ipc::Reply) {
    if (message.arguments.at(0).toUuid() != identifier) return;
    process::UniqueFd stdOut = message.TakeDescriptor(message.arguments.at(2));
    process::UniqueFd stdErr = message.TakeDescriptor(message.arguments.at(3));
    // Sent before the readers exist, so the client hears of the beginning before any progress.
    if (client) client->serviceDidBeginTaskWithIdentifier(identifier);
    std::lock_guard hold(readers->lock);
    if (stdOut) {
      // Readers owns the line reader, which owns this handler; a strong pointer here would be a
      // cycle that keeps them all alive.
      std::weak_ptr<Readers> weak = readers;
      readers->readers.push_back(std::make_unique<RVLineReader>(std::move(stdOut), [client, identifier, weak](const QString& line) {
        RVInstallerLine parsed = RVParseInstallerLine(line);
        if (auto shared = weak.lock(); shared && parsed.kind == RVInstallerLine::Kind::kStatus) {
          std::lock_guard hold(shared->statusLock);
          shared->lastStatus = parsed.text;
        }
        if (!client) return;
        switch (parsed.kind) {
          case RVInstallerLine::Kind::kPercent:
            client->serviceDidUpdateTaskWithIdentifierCompleting(identifier, parsed.percent, 100);
            break;
          case RVInstallerLine::Kind::kStatus:
            client->serviceDidUpdateTaskWithIdentifierMessage(identifier, parsed.text);
            break;
          case RVInstallerLine::Kind::kPhase:
            client->serviceDidUpdateTaskWithIdentifierDetail(identifier, parsed.text);
            break;
          case RVInstallerLine::Kind::kIgnored:
            break;
        }
      }));
    }
    // The error output is read and dropped, since a full pipe would block the installer.
    if (stdErr) readers->readers.push_back(std::make_unique<RVLineReader>(std::move(stdErr), [](const QString&) {}));
  });
  // Comes after Export, so the begin message finds its handler in place.
  tool->Resume();

  ipc::Message call;
  QCborValue placeholder = call.AddDescriptor(std::move(package));
  call.arguments = QCborArray{placeholder, QCborValue(identifier)};
  // The tool gets two arguments without an announced version and three with one.
  if (!announcedVersion.isNull()) call.arguments.append(announcedVersion);
  ipc::Message reply;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRVInstallTimeout) + 60s;
  foundation::Error result = tool->SendSync(RVInstallToolWire::kInstallPackageSelector, std::move(call), &reply, limit);
  qint64 reason = 0, status = 0;
  if (!result) {
    reason = reply.arguments.at(0).toInteger();
    status = reply.arguments.at(1).toInteger();
    // An error sent by the tool takes precedence: the exit codes are judged below only when this
    // is empty.
    result = ipc::DecodeError(reply.arguments.at(2));
  }
  tool->Invalidate();
  {
    std::lock_guard hold(readers->lock);
    // Lets late lines reach the client and lastStatus before the result is built. Each reader has
    // its own 5 s, so two can take 10 s.
    for (auto& reader : readers->readers) reader->readAvailable(kDrainTimeout);
    // Destroying the readers joins their threads, so none of them reports progress after the end
    // message below.
    readers->readers.clear();
  }
  if (!result && (reason != RVTaskTerminationReasonExit || status != 0)) {
    // The codes as they are, with what ended the installer underneath: its own reason when it
    // exited (it ends every failure with a STATUS line), or the signal that stopped it, whose
    // number is no exit status and whose last STATUS line is no reason.
    QString text = QStringLiteral("Installation failed: %1/%2").arg(reason).arg(status);
    // Stays empty when the installer exited without a usable STATUS line. With status 1 and "Disk
    // full", the text ends in "/1: Disk full" and the cause holds "Disk full" alone.
    foundation::Error cause;
    if (reason == RVTaskTerminationReasonExit) {
      std::lock_guard hold(readers->statusLock);
      if (!readers->lastStatus.isEmpty()) {
        text += QStringLiteral(": ") + readers->lastStatus;
        cause = foundation::Error(RVInstallerErrorDomain, status, readers->lastStatus);
      }
    } else {
      cause = foundation::Error(RVInstallerSignalDomain, status, RVSignalName(status));
    }
    result = foundation::Error(RVIsolatedInstallErrorDomain, status, text, cause);
  }
  // Sent on success and failure once the package has been accepted, even if no begin message came;
  // the earlier returns send none. It precedes the reply, which waits for this return.
  if (client) client->serviceDidEndTaskWithIdentifier(identifier);
  return result;
}
