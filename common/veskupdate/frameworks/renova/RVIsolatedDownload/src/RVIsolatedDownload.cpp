/*
 * Runs HTTP transfers on libcurl's multi interface, with a detached thread for each accepted
 * request. Start checks the request, enters its Task in tasks_ and launches Run, which follows
 * redirects itself, drives curl until the response ends or a limit trips, and turns the outcome
 * into one error and one reply. curl calls Write and Header on that same thread, so they share the
 * Task's plain fields without a lock, while a cancel comes from other threads through an atomic
 * flag and a wake-up. A task leaves tasks_ before its reply, but running_ falls after it, and the
 * destructor waits for running_.
 */
#include "RVIsolatedDownload/RVIsolatedDownload.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>
#include <atomic>
#include <cerrno>
#include <string_view>

#include "foundation/format.hpp"
#include "process/write_all.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Unforced progress reports are at least this far apart, so a fast transfer does not send one for
// every turn of the curl loop.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The status texts people see in a status error.
QString StatusText(long status) {
  switch (status) {
    case 400: return QStringLiteral("bad request");
    case 401: return QStringLiteral("unauthorized");
    case 403: return QStringLiteral("forbidden");
    case 404: return QStringLiteral("not found");
    case 405: return QStringLiteral("method not allowed");
    case 408: return QStringLiteral("request timed out");
    case 410: return QStringLiteral("no longer exists");
    case 429: return QStringLiteral("too many requests");
    case 500: return QStringLiteral("internal server error");
    case 502: return QStringLiteral("bad gateway");
    case 503: return QStringLiteral("service unavailable");
    case 504: return QStringLiteral("gateway timed out");
    default: break;
  }
  // Codes without a text of their own fall back to their class: 418 gives "client error". What no
  // range catches, a status of 0 included, ends as "server error".
  if (status >= 100 && status < 200) return QStringLiteral("informational");
  if (status >= 300 && status < 400) return QStringLiteral("redirected");
  if (status >= 400 && status < 500) return QStringLiteral("client error");
  return QStringLiteral("server error");
}

foundation::Error URLError(qint64 code, const QString& text) { return foundation::Error(RVURLErrorDomain, code, text); }

// Judges the host as written and looks up no name, so a name other than localhost is refused even
// if it would resolve to this machine.
bool IsLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  QByteArray text = host.toLatin1();
  in_addr v4{};
  if (::inet_pton(AF_INET, text.constData(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.constData(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Only http and https; plain http only where nothing leaves the machine.
bool IsAllowedURL(const QUrl& url) {
  // A relative or hostless URL stops here, before its scheme is looked at.
  if (!url.isValid() || url.host().isEmpty()) return false;
  QString scheme = url.scheme().toLower();
  return scheme == QStringLiteral("https") || (scheme == QStringLiteral("http") && IsLoopbackHost(url.host()));
}

// Prefers curl's message for this very transfer and falls back to the generic text of the code
// when the buffer is empty. Codes not listed become RVURLErrorUnknown but keep their text.
foundation::Error TransportError(CURLcode code, const char* detail) {
  QString text = QString::fromUtf8(detail && *detail ? detail : curl_easy_strerror(code));
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return URLError(RVURLErrorUnsupportedURL, text);
    case CURLE_COULDNT_RESOLVE_HOST: return URLError(RVURLErrorCannotFindHost, text);
    case CURLE_COULDNT_CONNECT: return URLError(RVURLErrorCannotConnectToHost, text);
    case CURLE_OPERATION_TIMEDOUT: return URLError(RVURLErrorTimedOut, text);
    case CURLE_PEER_FAILED_VERIFICATION: return URLError(RVURLErrorServerCertificateUntrusted, text);
    case CURLE_SSL_CONNECT_ERROR: return URLError(RVURLErrorSecureConnectionFailed, text);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return URLError(RVURLErrorNetworkConnectionLost, text);
    default: return URLError(RVURLErrorUnknown, text);
  }
}

// The file name a Content-Disposition header suggests, as sent (reduced to a safe name by
// whoever creates a file with it).
QString DispositionFileName(const QByteArray& header) {
  // Both spellings are collected and the choice is made at the end, so the extended form wins
  // wherever it stands in the header.
  QString extended;
  QString plain;
  for (const QByteArray& raw : header.split(';')) {
    QByteArray part = raw.trimmed();
    int equals = part.indexOf('=');
    if (equals < 0) continue;
    QByteArray key = part.left(equals).trimmed().toLower();
    QByteArray value = part.mid(equals + 1).trimmed();
    if (key == "filename*") {
      // charset'language'percent-encoded
      int quote = value.indexOf('\'');
      // For UTF-8''a%20b.zip the quotes are at 5 and 6, so the part from 7 on decodes to "a
      // b.zip". With another charset, or a quote missing, the extended name stays empty and the
      // plain one is used.
      int second = quote < 0 ? -1 : value.indexOf('\'', quote + 1);
      if (second > 0 && value.left(quote).toLower() == "utf-8") {
        extended = QString::fromUtf8(QByteArray::fromPercentEncoding(value.mid(second + 1)));
      }
    } else if (key == "filename") {
      // The size test keeps a lone quotation mark, which both starts and ends the value, from
      // being taken for a quoted pair.
      if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
      plain = QString::fromUtf8(value);
    }
  }
  return extended.isEmpty() ? plain : extended;
}

// An unnamed file in `directory`, gone when its last descriptor closes.
process::UniqueFd UnnamedFile(const QString& directory, foundation::Error* error) {
  // mkpath also succeeds when the folder is already there, so this runs for each file fetch
  // without a check beforehand.
  if (!QDir().mkpath(directory)) {
    *error = URLError(RVURLErrorCannotCreateFile, QStringLiteral("cannot create the cache folder"));
    return {};
  }
  QByteArray path = QFile::encodeName(directory);
  // O_TMPFILE takes the folder's path, not a file's. EOPNOTSUPP means the file system lacks it,
  // and EISDIR is what a kernel that does not know the flag returns; these lead to the named
  // fallback, while other errors, such as a full disk, are reported.
  process::UniqueFd fd(::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: create one and take its name away at once.
    QByteArray pattern = path + "/download-XXXXXX";
    // mkostemp writes the chosen name into the pattern's own buffer, which is why the unlink reads
    // the same array.
    fd = process::UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd) ::unlink(pattern.constData());
  }
  if (!fd) *error = URLError(RVURLErrorCannotCreateFile, foundation::Error::Posix(errno).localizedDescription());
  return fd;
}

}  // namespace

// State of one transfer, shared by the map, its thread and a cancelling caller. Start fills it in
// before the thread exists; from then on other threads touch only `cancelled`, `wakeLock` and
// `multi`.
struct RVIsolatedDownload::Task {
  QUuid identifier;
  RVURLRequest request;
  bool toFile = false;
  DataReply dataReply;
  FileReply fileReply;

  // Written by the cancelling thread and read by the transfer's thread without a lock, hence
  // atomic.
  std::atomic<bool> cancelled{false};
  Clock::time_point deadline;
  std::chrono::seconds deadlineLength{0};
  // The size the caller knows the body has (-1: unknown); the cap when it is known.
  qint64 declared = -1;
  std::mutex wakeLock;  // guards `multi` against the end of the transfer
  CURLM* multi = nullptr;

  // The current response (reset at each redirect).
  CURL* easy = nullptr;
  // Most body bytes a response may have: the limit for the kind of fetch, or the declared size
  // when that is smaller.
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  bool overflow = false;
  bool writeFailed = false;
  QByteArray body;
  process::UniqueFd file;
  QByteArray disposition;
  // Real reports have at least 0 bytes done and a total of at least -1, so -2 matches neither and
  // the first report is not dropped as a repeat.
  qint64 sentCompleted = -2;
  qint64 sentTotal = -2;
  Clock::time_point sentAt;
};

QString RVIsolatedDownload::DefaultCacheDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
         QStringLiteral("/vesk.ostrel.update.download");
}

RVIsolatedDownload::RVIsolatedDownload(std::shared_ptr<RVIsolatedServiceProtocol> client,
                                       RVIsolatedDownloadLimits limits, QString cacheDirectory)
    : client_(std::move(client)), limits_(std::move(limits)), cacheDirectory_(std::move(cacheDirectory)) {
  // curl's global setup has to happen before the handles are made and once per process, however
  // many of these objects there are.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The threads are detached and use this object's members, so it must outlive them. Waiting on
// running_ rather than on an empty tasks_ also covers the replies, which come after a task has
// left the map.
RVIsolatedDownload::~RVIsolatedDownload() {
  cancelAll();
  std::unique_lock lock(lock_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

// Returns an empty error for success. A 404 becomes code 404 with the text "not found (<url>)".
foundation::Error RVIsolatedDownload::protocolErrorForStatus(long status, const QString& url) {
  if (status >= 200 && status <= 299) return {};
  return foundation::Error(RVIsolatedDownloadErrorDomain, status,
                           foundation::Format(u"%@ (%@)", {StatusText(status), url}));
}

void RVIsolatedDownload::dataWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier,
                                                   DataReply withReply) {
  auto task = std::make_shared<Task>();
  task->dataReply = std::move(withReply);
  Start(request, identifier, std::move(task));
}

void RVIsolatedDownload::fileWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier,
                                                   FileReply withReply) {
  auto task = std::make_shared<Task>();
  task->toFile = true;
  task->fileReply = std::move(withReply);
  Start(request, identifier, std::move(task));
}

// The flag is set before the wake-up, so the woken loop is sure to see it. If the thread has not
// yet published its multi handle there is nothing to wake, and Run finds the flag after its first
// pass through curl. lock_ is released before wakeLock is taken, so the two are not held together.
void RVIsolatedDownload::cancelDownloadWithIdentifier(const QUuid& identifier) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(lock_);
    task = tasks_.value(identifier);
  }
  if (!task) return;
  task->cancelled = true;
  std::lock_guard wake(task->wakeLock);
  if (task->multi) curl_multi_wakeup(task->multi);
}

// The identifiers are copied first because each cancel takes lock_ itself, and std::mutex cannot
// be locked twice by one thread.
void RVIsolatedDownload::cancelAll() {
  QList<QUuid> identifiers;
  {
    std::lock_guard lock(lock_);
    identifiers = tasks_.keys();
  }
  for (const QUuid& identifier : identifiers) cancelDownloadWithIdentifier(identifier);
}

void RVIsolatedDownload::Start(const RVURLRequest& request, const QUuid& identifier, std::shared_ptr<Task> task) {
  task->identifier = identifier;
  task->request = request;
  task->cap = task->toFile ? limits_.maximumFileSize : limits_.maximumDataSize;
  // A size known beforehand is the cap, and the deadline is in proportion to it: a small
  // package is not held for as long as the largest one could take. One known to exceed the
  // cap is refused before anything is fetched.
  std::uint64_t limit = task->cap;
  if (request.expectedContentLength >= 0) {
    task->declared = request.expectedContentLength;
    // A declared size can only lower the cap. With a 512 MiB limit, 50 MiB declared gives a cap of
    // 50 MiB, while 600 MiB leaves it at 512 and is refused below.
    task->cap = std::min<std::uint64_t>(task->cap, static_cast<std::uint64_t>(request.expectedContentLength));
  }
  // The clock starts here and runs across all redirects. At the default rates a 50 MiB cap gives
  // 60 + 52428800 / 65536 = 860 seconds.
  task->deadlineLength = limits_.deadlineFor(task->cap);
  task->deadline = Clock::now() + task->deadlineLength;
  {
    std::lock_guard lock(lock_);
    // A second transfer under an identifier in use could not be told apart: refuse it.
    if (tasks_.contains(identifier)) {
      foundation::Error busy = foundation::Error::Posix(EBUSY);
      if (task->toFile) {
        task->fileReply(process::UniqueFd(), QString(), busy);
      } else {
        task->dataReply(QByteArray(), busy);
      }
      return;
    }
    // Compared with the limit saved earlier, since the cap has already been lowered to fit. The
    // sign test comes first because -1 would turn into a huge number in the cast.
    if (task->declared >= 0 && static_cast<std::uint64_t>(task->declared) > limit) {
      foundation::Error large = URLError(RVURLErrorDataLengthExceedsMaximum,
                                         QStringLiteral("the download is declared as %1 bytes, more than the %2 bytes accepted")
                                             .arg(task->declared)
                                             .arg(limit));
      if (task->toFile) {
        task->fileReply(process::UniqueFd(), QString(), large);
      } else {
        task->dataReply(QByteArray(), large);
      }
      return;
    }
    // The map entry and the count change under one lock, and before the thread starts, so a cancel
    // or the destructor finds the transfer from this moment on.
    tasks_.insert(identifier, task);
    ++running_;
  }
  if (client_) {
    // Sent before the thread is started, so that the begin message comes ahead of the progress Run
    // reports.
    client_->serviceDidBeginTaskWithIdentifier(identifier);
    client_->serviceDidUpdateTaskWithIdentifierCompleting(identifier, 0, 0);
  }
  std::thread([this, task] { Run(task); }).detach();
}

void RVIsolatedDownload::removeTaskWithIdentifier(const QUuid& identifier, const std::shared_ptr<Task>& task) {
  {
    std::lock_guard lock(lock_);
    // Removes the entry only if it is still this very task, so another one under the same
    // identifier would be left alone.
    if (tasks_.value(identifier) == task) tasks_.remove(identifier);
  }
  if (client_) client_->serviceDidEndTaskWithIdentifier(identifier);
}

namespace {

// Static functions because curl calls plain function pointers; the Task travels as the context
// argument.
struct Callbacks {
  static size_t Write(char* data, size_t size, size_t count, void* context);
  static size_t Header(char* data, size_t size, size_t count, void* context);
};

}  // namespace

// Body of the transfer's thread. A failure to create the file sets `error` before the loop, which
// then makes no request and goes straight to the cleanup and the reply.
void RVIsolatedDownload::Run(std::shared_ptr<Task> task) {
  foundation::Error error;
  QUrl url = task->request.url;
  QString finalURL = url.toString(QUrl::FullyEncoded);
  long status = 0;
  CURLM* multi = curl_multi_init();
  {
    std::lock_guard wake(task->wakeLock);
    task->multi = multi;
  }
  if (task->toFile) task->file = UnnamedFile(cacheDirectory_, &error);

  // Sends the byte counts to the client, if there is one. `force` skips the interval but not the
  // test for unchanged counts, so the last report is not sent twice.
  struct Reporter {
    RVIsolatedDownload* self;
    Task* task;
    void operator()(bool force) const {
      if (!self->client_) return;
      // Stays -1 when the length is not known, and curl itself also answers -1 in that case.
      curl_off_t length = -1;
      if (task->easy) curl_easy_getinfo(task->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      qint64 completed = static_cast<qint64>(task->received);
      qint64 total = length >= 0 ? static_cast<qint64>(length) : -1;
      Clock::time_point now = Clock::now();
      if (completed == task->sentCompleted && total == task->sentTotal) return;
      if (!force && now - task->sentAt < kProgressInterval) return;
      task->sentCompleted = completed;
      task->sentTotal = total;
      task->sentAt = now;
      self->client_->serviceDidUpdateTaskWithIdentifierCompleting(task->identifier, completed, total);
    }
  };
  Reporter report{this, task.get()};

  // One turn for each request. The URL is checked at the top, so a redirect target passes the same
  // test as the first address; an https page cannot lead to plain http on another host.
  for (int hop = 0; !error; ++hop) {
    if (!IsAllowedURL(url)) {
      error = URLError(RVURLErrorUnsupportedURL,
                       foundation::Format(u"unsupported URL (%@)", {url.toString(QUrl::FullyEncoded)}));
      break;
    }
    // Hop 0 is the original request, so a maximum of 5 allows six requests and the seventh turn
    // fails.
    if (hop > limits_.maximumRedirects) {
      error = URLError(RVURLErrorHTTPTooManyRedirects, QStringLiteral("too many HTTP redirects"));
      break;
    }
    // Each response starts afresh; only the last one counts.
    task->received = 0;
    // Without this the text of a redirect page would stand in front of the real body.
    task->body.clear();
    task->disposition.clear();
    if (task->file && (::ftruncate(task->file.get(), 0) != 0 || ::lseek(task->file.get(), 0, SEEK_SET) != 0)) {
      task->writeFailed = true;
    }
    // A new handle for each hop means no option or response data carries over. The multi handle is
    // kept, and with it the connections curl can use again.
    CURL* easy = curl_easy_init();
    task->easy = easy;
    char detail[CURL_ERROR_SIZE] = {0};
    QByteArray address = url.toEncoded();
    curl_easy_setopt(easy, CURLOPT_URL, address.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl must not follow redirects by itself, or the URL test at the top of the loop would see
    // only the first address.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Transfers run on several threads, and signals, which curl may otherwise use for timeouts in
    // name lookups, act on the whole process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // curl keeps this pointer, so the buffer has to live until the handle is cleaned up at the end
    // of the turn.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeout.count() * 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, limits_.lowSpeedLimit);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.lowSpeedTime.count()));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "vesk.ostrel.update.download/1.0");
    // With a declared size, a response that announces more ends before its body is read.
    if (task->declared >= 0) curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(task->cap));
    if (!limits_.certificateAuthorities.isEmpty()) {
      QByteArray authorities = QFile::encodeName(limits_.certificateAuthorities);
      curl_easy_setopt(easy, CURLOPT_CAINFO, authorities.constData());
    }
    curl_slist* headers = nullptr;
    if (task->request.cachePolicy == RVURLRequestReloadIgnoringLocalCacheData) {
      // Asks caches on the way to check with the server instead of answering from a stored copy.
      headers = curl_slist_append(headers, "Cache-Control: no-cache");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Callbacks::Write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, task.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Callbacks::Header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, task.get());

    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    bool late = false;
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      report(false);
      // Tested before the end of the transfer is read: a tripped flag decides the outcome,
      // whatever curl has to say about it.
      if (task->cancelled || task->overflow || task->writeFailed) break;
      if (Clock::now() >= task->deadline) {
        late = true;
        break;
      }
      if (running == 0) {
        int queued = 0;
        if (CURLMsg* message = curl_multi_info_read(multi, &queued); message && message->msg == CURLMSG_DONE) {
          result = message->data.result;
        }
        break;
      }
      // Sleeps until there is traffic or a wake-up, for a second at most, so a silent server
      // delays the deadline check by no more than about that. A wake-up sent just before the call
      // is not lost: curl makes the next poll return at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Leaving the loop by a flag or the deadline reads no message, so `result` is still CURLE_OK
    // there. These causes must therefore be tested before it, or a broken-off transfer would pass
    // for a finished one.
    if (task->cancelled) {
      error = URLError(RVURLErrorCancelled, QStringLiteral("cancelled"));
    } else if ((task->overflow || result == CURLE_FILESIZE_EXCEEDED) && task->declared >= 0) {
      error = URLError(RVURLErrorDataLengthExceedsMaximum,
                       QStringLiteral("the server sent more than the %1 bytes declared for this download").arg(task->declared));
    } else if (task->overflow || result == CURLE_FILESIZE_EXCEEDED) {
      error = URLError(RVURLErrorDataLengthExceedsMaximum, QStringLiteral("resource exceeds maximum size"));
    } else if (task->writeFailed) {
      error = URLError(RVURLErrorCannotWriteToFile, QStringLiteral("cannot write the downloaded file"));
    } else if (late) {
      error = URLError(RVURLErrorTimedOut, QStringLiteral("the download did not finish within its time limit of %1 seconds")
                                               .arg(task->deadlineLength.count()));
    } else if (result == CURLE_OPERATION_TIMEDOUT && std::string_view(detail).starts_with("Operation too slow")) {
      // The speed floor, not the deadline nor the connection, ended it.
      error = URLError(RVURLErrorTimedOut, QStringLiteral("the server sent less than %1 bytes per second for %2 seconds")
                                               .arg(limits_.lowSpeedLimit)
                                               .arg(limits_.lowSpeedTime.count()));
    } else if (result != CURLE_OK) {
      error = TransportError(result, detail);
    }
    char* location = nullptr;
    status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (!error) curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    // `location` points into memory owned by the easy handle, so it is copied into a QUrl before
    // the cleanup below. curl has already resolved it against the current URL, so it is absolute.
    QUrl next = location ? QUrl::fromEncoded(QByteArray(location)) : QUrl();
    if (!error) report(true);
    // The handle leaves the multi before it is freed, and the header list goes last because curl
    // uses it in place instead of copying it.
    curl_multi_remove_handle(multi, easy);
    task->easy = nullptr;
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    // A 3xx answer that names no target also ends here and becomes a status error: 304 reads
    // "redirected (<url>)".
    if (error || status < 300 || status > 399 || !location) {
      finalURL = url.toString(QUrl::FullyEncoded);
      break;
    }
    url = next;
  }
  {
    // Taken away under the lock before the handle is freed, so a late cancel finds null and does
    // not wake a dead handle.
    std::lock_guard wake(task->wakeLock);
    task->multi = nullptr;
  }
  curl_multi_cleanup(multi);

  // The end message goes out before the reply, and the identifier is already free again when the
  // caller's reply runs.
  removeTaskWithIdentifier(task->identifier, task);
  // An earlier error wins; the status matters only when the exchange itself succeeded.
  if (!error) error = protocolErrorForStatus(status, finalURL);
  if (!task->toFile) {
    // Only a status error keeps the body, so the caller can read the server's explanation. After a
    // transport error or a cancel the partial data is dropped.
    QByteArray body = error && error.domain() != RVIsolatedDownloadErrorDomain ? QByteArray() : task->body;
    // A body that received no bytes is null, as is the one sent on failure; this makes a
    // successful empty answer non-null.
    if (!error && body.isNull()) body = QByteArray("", 0);
    task->dataReply(body, error);
  } else if (error) {
    task->file = {};
    task->fileReply(process::UniqueFd(), QString(), error);
  } else {
    QString name = DispositionFileName(task->disposition);
    // Without a suggested name the last part of the final URL is used, after redirects, not that
    // of the address first asked for.
    if (name.isEmpty()) name = QUrl(finalURL).fileName();
    // Writing left the offset at the end, and the receiver of the descriptor shares that offset,
    // so it would read nothing without this.
    if (::lseek(task->file.get(), 0, SEEK_SET) != 0) {
      task->fileReply(process::UniqueFd(), QString(),
                      URLError(RVURLErrorCannotWriteToFile, foundation::Error::Posix(errno).localizedDescription()));
    } else {
      task->fileReply(std::move(task->file), name.isEmpty() ? QString() : name, {});
    }
  }
  // Drops the callbacks and whatever they hold before the count falls, while the destructor is
  // still waiting.
  task->dataReply = nullptr;
  task->fileReply = nullptr;
  std::lock_guard lock(lock_);
  --running_;
  // Notifying with the lock held keeps the destructor from waking and destroying the condition
  // variable during the call.
  idle_.notify_all();
}

namespace {

size_t Callbacks::Write(char* data, size_t size, size_t count, void* context) {
  auto* task = static_cast<RVIsolatedDownload::Task*>(context);
  size_t bytes = size * count;
  if (task->cancelled) return CURL_WRITEFUNC_ERROR;
  // Counted before the bytes are stored, so nothing beyond the cap is kept. With a cap of 1000,
  // reaching exactly 1000 passes and one byte more ends the transfer. Bodies of redirects and
  // error pages count as well.
  task->received += bytes;
  if (task->received > task->cap) {
    task->overflow = true;
    return CURL_WRITEFUNC_ERROR;
  }
  long status = 0;
  curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
  // A file fetch drops the body of a redirect or an error page, while a data fetch keeps it for
  // the reply.
  if (task->file) {
    // Only a successful answer is worth keeping in a file.
    if (status >= 200 && status <= 299 && !process::WriteAll(task->file.get(), data, bytes)) {
      task->writeFailed = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    task->body.append(data, static_cast<qsizetype>(bytes));
  }
  // curl takes any other number for a failed write, so dropped bytes are reported as handled too.
  return bytes;
}

size_t Callbacks::Header(char* data, size_t size, size_t count, void* context) {
  auto* task = static_cast<RVIsolatedDownload::Task*>(context);
  size_t bytes = size * count;
  // curl's buffer has no terminating zero, so the length must be given.
  QByteArray line(data, static_cast<qsizetype>(bytes));
  static const QByteArray kDisposition = "content-disposition:";
  // Header names are matched without regard to case, and the value keeps its own. If the header
  // comes twice in one response, the later one replaces the earlier.
  if (line.size() > kDisposition.size() && line.left(kDisposition.size()).toLower() == kDisposition) {
    task->disposition = line.mid(kDisposition.size()).trimmed();
  }
  return bytes;
}

}  // namespace
