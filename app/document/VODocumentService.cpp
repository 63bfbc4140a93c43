// The site document's side of its web-server service: the launch arguments, the service's
// output lines and the service's end.
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstring>

#include "VOBookmarkData.hpp"
#include "VODocument.hpp"
#include "foundation/bundle.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/main_thread.hpp"
#include "ipc/error.hpp"

using foundation::Format;
using foundation::LocalizedString;

namespace {

// The base64 text of a "[log]" line.
QByteArrayView LogPayload(const QByteArray& line) { return QByteArrayView(line).sliced(5).trimmed(); }

// Whether the task service itself went away (the connection to it was interrupted).
bool TaskServiceEnded(const foundation::Error& cause) {
  for (const foundation::Error* error = &cause; *error; error = &error->underlyingError()) {
    if (error->domain() == QLatin1String(ipc::kConnectionErrorDomain) && error->code() == ipc::kConnectionInterrupted) {
      return true;
    }
  }
  return false;
}

// The innermost description of an error chain: what actually failed.
QString InnermostDescription(const foundation::Error& cause) {
  const foundation::Error* error = &cause;
  while (error->underlyingError()) error = &error->underlyingError();
  return error->localizedDescription();
}

}  // namespace

QStringList VODocument::webServerArguments() {
  const QString activity = QStringLiteral("activity.service.arguments");
  auto record = activityController()->beginActivity(activity, kActivityIdentifier);
  record->updateStatus(LocalizedString(QStringLiteral("activity.service.arguments.prepare")));
  const QFileInfo dashboard(foundation::Bundle::Main().directory() + QStringLiteral("/../sites/dashboard"));
  if (!dashboard.isDir()) {
    record->completeWithError(
        foundation::Error(kErrorDomain, 404, LocalizedString(QStringLiteral("activity.service.arguments.missing"))));
    return {};
  }
  foundation::Error error;
  const QByteArray bookmark = VOBookmarkData::ForURL(QUrl::fromLocalFile(dashboard.canonicalFilePath()), &error);
  if (bookmark.isEmpty()) {
    record->completeWithError(error);
    return {};
  }
  record->completeWithResult(LocalizedString(QStringLiteral("activity.service.arguments.success")));
  return {QStringLiteral("-dashboardbookmark"), QString::fromLatin1(bookmark.toBase64())};
}

void VODocument::taskDidReceiveStandardOut(VeskTask*, const QByteArray& line) {
  // Reader thread: the forwarder keeps the document alive for the length of this call, so
  // posting to it is safe; nothing here touches what the main thread changes but the
  // buffer of waiting lines, under its lock.
  if (line.startsWith("[log]")) {
    const qint64 maximum = logMaximum();
    if (maximum < 1) return;
    PendingLogLine pending;
    if (decodedLog_.waiting.load(std::memory_order_relaxed) < maximum) {
      foundation::Error error;
      std::optional<VOLogRecord> record = VOLogEntry::decodeRecord(LogPayload(line), &error);
      if (!record) {
        foundation::PostToMainThread(this, [this, error] { logEntryDidFailToDecode(error); });
        return;
      }
      pending = {std::move(*record), true};
    } else {
      pending.record = VOLogRecord::copy(LogPayload(line));
    }
    bool post = false;
    std::chrono::steady_clock::duration wait{};
    PendingLogLine dropped;
    {
      std::lock_guard lock(decodedLog_.mutex);
      decodedLog_.lines.push_back(std::move(pending));
      // The log keeps only the newest `maximum` entries: older ones of a backlog would be
      // trimmed as soon as they were appended. Each line adds one, so at most one goes
      // (more only after the maximum was lowered).
      while (qint64(decodedLog_.lines.size()) > maximum) {
        dropped = std::move(decodedLog_.lines.front());
        decodedLog_.lines.pop_front();
      }
      decodedLog_.waiting.store(qint64(decodedLog_.lines.size()), std::memory_order_relaxed);
      post = !std::exchange(decodedLog_.posted, true);
      if (post) wait = decodedLog_.handedOver + kLogHandOverInterval - std::chrono::steady_clock::now();
    }
    // A dropped record lets go of its block outside the lock.
    dropped = {};
    if (!post) return;
    if (wait <= std::chrono::steady_clock::duration::zero()) {
      foundation::PostToMainThread(this, [this] { appendDecodedLogEntries(); });
    } else {
      const auto delay = std::chrono::ceil<std::chrono::milliseconds>(wait);
      foundation::PostToMainThread(
          this, [this, delay] { QTimer::singleShot(delay, Qt::PreciseTimer, this, [this] { appendDecodedLogEntries(); }); });
    }
  } else if (line.startsWith("[state]")) {
    foundation::PostToMainThread(this, [this] { refreshServiceState(); });
  }
}

void VODocument::appendDecodedLogEntries() {
  std::deque<PendingLogLine> lines;
  {
    std::lock_guard lock(decodedLog_.mutex);
    lines.swap(decodedLog_.lines);
    decodedLog_.waiting.store(0, std::memory_order_relaxed);
    decodedLog_.posted = false;
    decodedLog_.handedOver = std::chrono::steady_clock::now();
  }
  VOLogEntryList entries;
  entries.reserve(qsizetype(lines.size()));
  for (PendingLogLine& pending : lines) {
    if (!pending.decoded) {
      foundation::Error error;
      std::optional<VOLogRecord> record = VOLogEntry::decodeRecord(pending.record.bytes(), &error);
      if (!record) {
        logEntryDidFailToDecode(error);
        continue;
      }
      pending.record = std::move(*record);
    }
    entries.append(std::make_shared<VOLogEntry>(std::move(pending.record)));
  }
  log_.addLogEntries(entries, logMaximum());
}

void VODocument::webServerDidEnd(VOWebServer* server, qint64 status, const foundation::Error& cause) {
  if (server != webServer_.get() || server->terminationPending()) return;
  // A site whose service is gone is not served: the document stops counting as serving and
  // stops keeping the computer awake. The published URL is the only thing cleared.
  setFileServer(QString());
  QString reason;
  if (TaskServiceEnded(cause)) {
    reason = LocalizedString(QStringLiteral("activity.service.ended.taskservice"));
  } else if (!server->wasLaunched()) {
    reason = Format(LocalizedString(QStringLiteral("activity.service.ended.launch")), {InnermostDescription(cause)});
  } else if (cause) {
    const char* name = status > 0 && status < NSIG ? ::strsignal(static_cast<int>(status)) : nullptr;
    reason = Format(LocalizedString(QStringLiteral("activity.service.ended.signal")),
                    {status, name ? QString::fromLocal8Bit(name) : QString::number(status)});
  } else {
    reason = Format(LocalizedString(QStringLiteral("activity.service.ended.exit")), {status});
  }
  activityController()
      ->resumeActivity(QStringLiteral("activity.service"), QStringLiteral("set"))
      ->completeWithError(foundation::Error(
          kErrorDomain, status, Format(LocalizedString(QStringLiteral("activity.service.ended")), {reason}), cause));
}
