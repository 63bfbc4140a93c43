// The download service against loopback servers the test starts (plain and TLS with a
// throwaway authority): bodies with and without a size, status errors, redirects, caps,
// stalled transfers, cancellation, and that a file transfer leaves nothing behind when it
// fails. The object is tested in this process; one round trip goes through the real service
// program and the framework's link.
#include "RVIsolatedDownload/RVIsolatedDownload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "Renova/RVIsolatedService.hpp"
#include "ipc/connection.hpp"
#include "download_server.hpp"
#include "update_support.hpp"

namespace {

using namespace updatetest;
using namespace std::chrono_literals;

// The text is 15 bytes long, so the package is 960 bytes, far below the caps in TestLimits(). A
// transfer of it can only hit a size limit when a test declares a smaller one.
const QByteArray kPackage = QByteArray("ostrel-package-").repeated(64);

// The progress callbacks as they arrived, one line each.
class Recorder final : public RVIsolatedServiceProtocol {
 public:
  void serviceDidBeginTaskWithIdentifier(const QUuid&) override { add("begin"); }
  // Pushes to both lists under one lock, so a reader never finds the event without its numbers. It
  // can't call add() while holding the lock, because std::mutex is not recursive and the second
  // lock would hang.
  void serviceDidUpdateTaskWithIdentifierCompleting(const QUuid&, qint64 completing, qint64 total) override {
    std::lock_guard lock(lock_);
    updates_.push_back({completing, total});
    events_.push_back("update");
  }
  void serviceDidUpdateTaskWithIdentifierMessage(const QUuid&, const QString&) override { add("message"); }
  void serviceDidUpdateTaskWithIdentifierDetail(const QUuid&, const QString&) override { add("detail"); }
  void serviceDidEndTaskWithIdentifier(const QUuid&) override { add("end"); }

  // Returns a copy, so the caller can walk the list without the lock while callbacks keep
  // appending. The cancellation test polls updates() in this way during a running transfer.
  std::vector<std::string> events() {
    std::lock_guard lock(lock_);
    return events_;
  }
  std::vector<std::pair<qint64, qint64>> updates() {
    std::lock_guard lock(lock_);
    return updates_;
  }

 private:
  void add(const char* event) {
    std::lock_guard lock(lock_);
    events_.push_back(event);
  }
  std::mutex lock_;
  std::vector<std::string> events_;
  std::vector<std::pair<qint64, qint64>> updates_;
};

struct DataResult {
  QByteArray data;
  foundation::Error error;
  // Copied inside the reply callback. An event that came after the reply is missing here even if
  // it is in the recorder by the time the test looks.
  std::vector<std::string> eventsAtReply;
};

struct FileResult {
  QByteArray content;
  // Kept apart from the content, because an empty file and no file at all both leave the content
  // empty.
  bool hasFile = false;
  QString name;
  foundation::Error error;
};

// Reads from the descriptor's current position, so the whole package comes back only if the file
// was handed over positioned at its start. The descriptor stays with the caller.
QByteArray ReadAll(int fd) {
  QByteArray content;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
  return content;
}

// The server and the scratch folder are shared by the whole suite, while GoogleTest builds a new
// fixture, and with it a new recorder, for each test. As the cache folder is shared too, a file
// left by one test would show up in a later test's check of that folder.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder;
    server_ = new TestServer;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete scratch_;
  }

  // Caps small enough to reach fast; the stall limit at its shortest.
  static RVIsolatedDownloadLimits TestLimits() {
    RVIsolatedDownloadLimits limits;
    limits.maximumDataSize = 64 * 1024;
    // This is 262,144 bytes, the number that the text for an oversized declaration quotes.
    limits.maximumFileSize = 256 * 1024;
    limits.lowSpeedTime = 1s;
    return limits;
  }

  // The floor far below the trickling server's rate, so that only the deadline can end a
  // transfer: 2 s plus the cap at 16 KiB/s.
  static RVIsolatedDownloadLimits DeadlineLimits() {
    RVIsolatedDownloadLimits limits = TestLimits();
    limits.lowSpeedLimit = 100;
    limits.deadlineAllowance = 2s;
    // With the file cap of 256 KiB the deadline is 2 s + 262,144 / 16,384 = 18 s. With the data
    // cap of 64 KiB it is 2 s + 4 s = 6 s.
    limits.minimumAverageRate = 16 * 1024;
    return limits;
  }

  QString cache() const { return QString::fromStdString((*scratch_ / "cache").string()); }
  // Hidden and system entries are listed as well, so a leftover dot file can't go unnoticed. A
  // folder that does not exist gives an empty list, which counts as nothing left behind.
  QStringList cacheEntries() const {
    return QDir(cache()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }

  // Turns the asynchronous call into a blocking one. The callback refers to the promise on this
  // stack frame, so the method must not return before the reply. If the 30 s pass, the expectation
  // fails but get() goes on waiting, which keeps the promise alive.
  DataResult Data(RVIsolatedDownload& download, const QUrl& url, const QUuid& task = QUuid::createUuid()) {
    std::promise<DataResult> promise;
    download.dataWithContentsOfRequest({url}, task, [&](const QByteArray& data, const foundation::Error& error) {
      // Reads the fixture's recorder_, not the one given to the download. The event snapshot means
      // something only if both are the same object.
      promise.set_value({data, error, recorder_->events()});
    });
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  // Leaves the expected length at its default, so the transfer runs without a size declared by the
  // test.
  FileResult File(RVIsolatedDownload& download, const QUrl& url, const QUuid& task = QUuid::createUuid()) {
    return File(download, RVURLRequest{url}, task);
  }
  FileResult File(RVIsolatedDownload& download, const RVURLRequest& request, const QUuid& task = QUuid::createUuid()) {
    std::promise<FileResult> promise;
    download.fileWithContentsOfRequest(request, task,
                                       [&](process::UniqueFd file, const QString& name, const foundation::Error& error) {
                                         FileResult result{{}, bool(file), name, error};
                                         // The file is a parameter of the callback, so its content
                                         // is read before the callback returns. Only the bytes and
                                         // the flag leave it.
                                         if (file) result.content = ReadAll(file.get());
                                         promise.set_value(result);
                                       });
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  static ScratchFolder* scratch_;
  static TestServer* server_;
};

ScratchFolder* DownloadTest::scratch_ = nullptr;
TestServer* DownloadTest::server_ = nullptr;

TEST_F(DownloadTest, DataFetchOutcomes) {
  struct Case {
    const char* path;
    QString domain;  // empty: no error
    qint64 code;
    // Compared in failing cases too. An empty value here means that an error must not bring part
    // of a body along, as for the endless one. A null and an empty QByteArray compare equal, so
    // either passes.
    QByteArray data;
  };
  const Case cases[] = {
      {"/package", {}, 0, kPackage},
      {"/unsized", {}, 0, kPackage},
      {"/redirect", {}, 0, kPackage},
      {"/missing", RVIsolatedDownloadErrorDomain, 404, "missing"},  // the body comes with the status error
      {"/redirect-file", RVURLErrorDomain, RVURLErrorUnsupportedURL, {}},
      {"/redirect-loop", RVURLErrorDomain, RVURLErrorHTTPTooManyRedirects, {}},
      {"/endless", RVURLErrorDomain, RVURLErrorDataLengthExceedsMaximum, {}},
      {"/drip", RVURLErrorDomain, RVURLErrorTimedOut, {}},
  };
  // One object serves all cases in turn, so the test also shows that a failed transfer does not
  // spoil the next one.
  RVIsolatedDownload download(recorder_, TestLimits(), cache());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DataResult result = Data(download, server_->url(c.path));
    EXPECT_EQ(result.error.domain(), c.domain) << result.error.text().toStdString();
    if (!c.domain.isEmpty()) {
      EXPECT_EQ(result.error.code(), c.code);
    }
    EXPECT_EQ(result.data, c.data);
  }
  // The description quotes the requested URL, which is built here by the same helper because the
  // port is known only once the server has printed it.
  DataResult missing = Data(download, server_->url("/missing"));
  EXPECT_EQ(missing.error.localizedDescription(), "not found (" + server_->url("/missing").toString() + ")");
}

TEST_F(DownloadTest, ATransferAboveTheSpeedFloorStillEndsAtItsDeadline) {
  // 1 s plus the cap at 16 KiB/s: 2 s for a feed of 16 KiB, 5 s for a package of 64 KiB.
  // Without the deadline the trickle (1,100 bytes a second) would run into the feed's cap
  // after 15 s, the package's after a minute.
  RVIsolatedDownloadLimits limits = DeadlineLimits();
  limits.maximumDataSize = 16 * 1024;
  limits.maximumFileSize = 64 * 1024;
  limits.deadlineAllowance = 1s;
  // The trickle lies between the two rates: above the floor of 100 bytes a second, below the
  // average of 16 KiB a second. After 2 s about 2,200 of 16,384 bytes are in, after 5 s about
  // 5,500 of 65,536, so neither cap is near when the deadline strikes.
  RVIsolatedDownload download(recorder_, limits, cache());
  QUrl trickle = server_->url("/trickle");
  DataResult data = Data(download, trickle);
  EXPECT_EQ(data.error.domain(), RVURLErrorDomain);
  EXPECT_EQ(data.error.code(), RVURLErrorTimedOut);
  // The text is checked as well as the code, because the deadline and the speed floor both report
  // RVURLErrorTimedOut.
  EXPECT_EQ(data.error.localizedDescription(), "the download did not finish within its time limit of 2 seconds");
  FileResult file = File(download, trickle);
  EXPECT_EQ(file.error.code(), RVURLErrorTimedOut);
  EXPECT_EQ(file.error.localizedDescription(), "the download did not finish within its time limit of 5 seconds");
  EXPECT_FALSE(file.hasFile);

  // The floor says so when it is what ended the transfer.
  DataResult slow = Data(download, server_->url("/drip"));
  // The floor needs 1 s below 100 bytes a second, while this object's deadline for data is 2 s, so
  // the floor strikes first.
  EXPECT_EQ(slow.error.code(), RVURLErrorTimedOut);
  EXPECT_EQ(slow.error.localizedDescription(), "the server sent less than 100 bytes per second for 1 seconds");
}

// The size a feed declares for its package bounds the transfer: its deadline follows the size
// (not the largest package's), a longer body is refused, and one declared beyond the cap is
// refused before anything is fetched.
TEST_F(DownloadTest, ADeclaredSizeBoundsTheTransferAndItsDeadline) {
  RVIsolatedDownload download(recorder_, DeadlineLimits(), cache());
  auto declared = [&](const char* path, qint64 length) {
    RVURLRequest request{server_->url(path)};
    request.expectedContentLength = length;
    return request;
  };
  const qint64 size = kPackage.size();
  struct Case {
    const char* name;
    RVURLRequest request;
    qint64 code;  // 0: the file arrives
    QString text;
  };
  // The cases sit on the edges of the rule. A body of 960 bytes passes when 960 are declared and
  // fails at 959, whether or not the server announces its size. A declaration of 262,145 bytes is
  // one more than the cap.
  const Case cases[] = {
      {"as declared", declared("/package", size), 0, {}},
      {"as declared, the server announcing no size", declared("/unsized", size), 0, {}},
      {"longer than declared, the server announcing its size", declared("/package", size - 1),
       RVURLErrorDataLengthExceedsMaximum, QStringLiteral("the server sent more than the %1 bytes declared for this download").arg(size - 1)},
      {"longer than declared, found as it arrives", declared("/unsized", size - 1), RVURLErrorDataLengthExceedsMaximum,
       QStringLiteral("the server sent more than the %1 bytes declared for this download").arg(size - 1)},
      {"declared beyond the cap", declared("/never-asked", 256 * 1024 + 1), RVURLErrorDataLengthExceedsMaximum,
       "the download is declared as 262145 bytes, more than the 262144 bytes accepted"},
      // 2 s plus 32 KiB at 16 KiB/s: 4 s, where a package of unknown size gets 18 s.
      {"slow, declared small", declared("/trickle?rate=4000&sized=0", 32 * 1024), RVURLErrorTimedOut,
       "the download did not finish within its time limit of 4 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileResult file = File(download, c.request);
    if (c.code == 0) {
      EXPECT_FALSE(file.error) << file.error.text().toStdString();
      EXPECT_EQ(file.content, kPackage);
      continue;
    }
    EXPECT_FALSE(file.hasFile);
    EXPECT_EQ(file.error.domain(), RVURLErrorDomain);
    EXPECT_EQ(file.error.code(), c.code);
    EXPECT_EQ(file.error.localizedDescription(), c.text);
  }
  // Checked once after all cases, so it covers the files that arrived as well as the refused and
  // timed out transfers.
  EXPECT_TRUE(cacheEntries().isEmpty());
}

TEST_F(DownloadTest, OnlyWebURLsAndPlainHTTPOnlyToLoopback) {
  RVIsolatedDownload download(recorder_, TestLimits(), cache());
  // Two of the refused schemes point at the loopback address, so being local does not excuse the
  // scheme. The plain HTTP entry uses an address from a range reserved for documentation, so only
  // its host is at fault.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "http://192.0.2.1/feed", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    DataResult result = Data(download, QUrl(url));
    EXPECT_EQ(result.error.domain(), RVURLErrorDomain);
    EXPECT_EQ(result.error.code(), RVURLErrorUnsupportedURL);
  }
}

TEST_F(DownloadTest, ProgressComesInOrderBeforeTheReplyWithMinusOneForAnUnknownSize) {
  RVIsolatedDownload download(recorder_, TestLimits(), cache());
  DataResult result = Data(download, server_->url("/unsized"));
  ASSERT_FALSE(result.error);
  std::vector<std::string> events = result.eventsAtReply;
  // The shortest valid run is begin, one update, end. Stopping here otherwise also keeps front(),
  // back() and the loop below from working on an empty list.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "begin");
  EXPECT_EQ(events.back(), "end") << "everything arrives before the reply";
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], "update");
  auto updates = recorder_->updates();
  // The first update comes before the size is known and reads 0 of 0. The check for -1 therefore
  // starts at the second one.
  EXPECT_EQ(updates.front(), (std::pair<qint64, qint64>{0, 0}));
  for (std::size_t i = 1; i < updates.size(); ++i) EXPECT_EQ(updates[i].second, -1) << "no size was announced";
  EXPECT_EQ(updates.back().first, kPackage.size());

  auto sized = std::make_shared<Recorder>();
  RVIsolatedDownload counted(sized, TestLimits(), cache());
  // Data() takes its events from recorder_, so the fixture is switched to the new recorder. A
  // fresh one also keeps the first transfer's updates out of the last check.
  recorder_ = sized;
  ASSERT_FALSE(Data(counted, server_->url("/package")).error);
  EXPECT_EQ(sized->updates().back(), (std::pair<qint64, qint64>{kPackage.size(), kPackage.size()}));
}

TEST_F(DownloadTest, FileFetchHandsOverAnOpenFileAndLeavesNothingBehind) {
  struct Case {
    QString path;
    qint64 code;  // 0: a file
    QString name;
  };
  // The redirected request expects the name "package", so the name does not follow the path first
  // asked for. The escaped space in the query is expected back as a plain one.
  const Case cases[] = {
      {"/package", 0, "package"},
      {"/redirect", 0, "package"},
      {"/named?name=Ostrel%202.0.pkg", 0, "Ostrel 2.0.pkg"},
      {"/named?name=../../.bashrc", 0, "../../.bashrc"},  // as sent; the framework makes it safe
      {"/missing", 404, {}},
      {"/endless", RVURLErrorDataLengthExceedsMaximum, {}},
      {"/drip", RVURLErrorTimedOut, {}},
  };
  RVIsolatedDownload download(recorder_, TestLimits(), cache());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    FileResult result = File(download, server_->url(c.path));
    if (c.code == 0) {
      EXPECT_FALSE(result.error) << result.error.text().toStdString();
      EXPECT_TRUE(result.hasFile);
      EXPECT_EQ(result.content, kPackage);
      EXPECT_EQ(result.name, c.name);
    } else {
      // Only the code is compared, because the domains differ: the data test shows 404 under the
      // service's own domain and the other two under RVURLErrorDomain.
      EXPECT_EQ(result.error.code(), c.code);
      EXPECT_FALSE(result.hasFile);
    }
    // Checked after each case, so a leftover is reported with the path that caused it.
    EXPECT_EQ(cacheEntries(), QStringList()) << "the file has no name in the cache folder";
  }
}

TEST_F(DownloadTest, CancellingEndsTheTransferWithTheCancelledError) {
  RVIsolatedDownload download(recorder_, TestLimits(), cache());
  download.cancelDownloadWithIdentifier(QUuid::createUuid());  // unknown: nothing happens
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "file" : "data");
    // Each pass gets its own recorder. With a shared one, the bytes of the data pass would make
    // the file pass look started before it was.
    auto recorder = std::make_shared<Recorder>();
    RVIsolatedDownload held(recorder, TestLimits(), cache());
    QUuid task = QUuid::createUuid();
    std::promise<std::pair<foundation::Error, bool>> promise;
    if (toFile) {
      held.fileWithContentsOfRequest({server_->url("/hold")}, task,
                                     [&](process::UniqueFd file, const QString&, const foundation::Error& error) {
                                       promise.set_value({error, bool(file)});
                                     });
    } else {
      held.dataWithContentsOfRequest({server_->url("/hold")}, task,
                                     [&](const QByteArray& data, const foundation::Error& error) {
                                       // Tests for null, not for empty: a cancelled data call must
                                       // reply with a null array, and an empty one that is not
                                       // null would count as a result.
                                       promise.set_value({error, !data.isNull()});
                                     });
    }
    // Wait until the first byte arrived, so the transfer is under way.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The opening update of 0 bytes does not count as started. Cancelling on it could end the
    // request before any of the body had come.
    auto started = [&] {
      for (auto [done, total] : recorder->updates())
        if (done > 0) return true;
      return false;
    };
    while (!started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started());
    held.cancelDownloadWithIdentifier(task);
    // The reply may already have come by now. That does no harm, as the promise keeps its value
    // until the future is taken.
    auto future = promise.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto [error, gotSomething] = future.get();
    EXPECT_EQ(error.domain(), RVURLErrorDomain);
    EXPECT_EQ(error.code(), RVURLErrorCancelled);
    EXPECT_FALSE(gotSomething);
    // A cancelled task still gets its end callback, and gets it before the reply, so a progress
    // display is not left open.
    EXPECT_EQ(recorder->events().back(), "end");
    held.cancelDownloadWithIdentifier(task);  // finished: nothing happens
    EXPECT_EQ(cacheEntries(), QStringList());
  }
}

TEST_F(DownloadTest, HTTPSWithTheServersAuthorityOnly) {
  ScratchFolder pki;
  // Runs each command inside the scratch folder, so the keys and certificates vanish with it.
  // ASSERT_EQ needs a function that returns void and leaves only this lambda, not the test.
  auto run = [&](const std::string& command) {
    ASSERT_EQ(std::system(("cd '" + pki.path().string() + "' && " + command + " >/dev/null 2>&1").c_str()), 0)
        << command;
  };
  // The three commands depend on their order: the authority's key and certificate come first, then
  // the server's key and request, and last the authority signs that request.
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 1 -subj /CN=ostrel-test-authority");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1");
  // The test URLs name the server by its IP address, so the certificate must carry that address as
  // an IP entry in subjectAltName. It is added at signing, from the extension file.
  run("printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -days 1 -out server.pem -extfile san.ext");
  // Started only now, because the server is handed the paths of the finished certificate and key.
  TestServer tls({"--tls", QString::fromStdString((pki / "server.pem").string()),
                  QString::fromStdString((pki / "server.key").string())});

  RVIsolatedDownloadLimits limits = TestLimits();
  limits.certificateAuthorities = QString::fromStdString((pki / "ca.pem").string());
  RVIsolatedDownload trusting(recorder_, limits, cache());
  DataResult ok = Data(trusting, tls.url("/redirect", "https"));
  EXPECT_FALSE(ok.error) << ok.error.text().toStdString();
  EXPECT_EQ(ok.data, kPackage);
  FileResult missing = File(trusting, tls.url("/missing", "https"));
  EXPECT_EQ(missing.error.code(), 404);

  // Differs from the object above only in having no authority set. The same server must now be
  // refused, which shows that the success came from that setting and not from skipped
  // verification.
  RVIsolatedDownload system(recorder_, TestLimits(), cache());
  DataResult untrusted = Data(system, tls.url("/package", "https"));
  EXPECT_EQ(untrusted.error.domain(), RVURLErrorDomain);
  EXPECT_EQ(untrusted.error.code(), RVURLErrorServerCertificateUntrusted) << untrusted.error.text().toStdString();
}

// The real service program, reached through the framework's link.
TEST_F(DownloadTest, ThroughTheServiceProgram) {
  ::setenv("XDG_CACHE_HOME", (*scratch_ / "xdg").c_str(), 1);
  // Set before the link is requested, so that the service is looked up in the build folder.
  ipc::SetServiceSearchPath({QString::fromStdString(BuildDirectory() + "/lib/ostrel/services")});
  auto link = RVIsolatedService::service(RVIsolatedServiceKeyDownload);
  QUuid task = QUuid::createUuid();
  // Requested before the call starts, under the same identifier, so the progress object is there
  // when the first callback arrives. Holding it lets the test look at it after the link has
  // dropped it.
  auto progress = link->progressForIdentifier(task);
  // Failures are kept in two places: this one for the link itself, the other for what the service
  // replied. A broken link then can't pass for a failed download.
  foundation::Error connection;
  QByteArray content;
  QString name;
  foundation::Error error;
  // The call is synchronous, so the locals captured by reference outlive the reply and can be read
  // right after it.
  link->syncWithErrorHandler<RVIsolatedDownloadProtocol>([&](const foundation::Error& e) { connection = e; })
      ->fileWithContentsOfRequest({server_->url("/package")}, task,
                                  [&](process::UniqueFd file, const QString& suggested, const foundation::Error& e) {
                                    if (file) content = ReadAll(file.get());
                                    name = suggested;
                                    error = e;
                                  });
  EXPECT_FALSE(connection) << connection.text().toStdString();
  EXPECT_FALSE(error) << error.text().toStdString();
  EXPECT_EQ(content, kPackage);
  EXPECT_EQ(name, "package");
  EXPECT_TRUE(progress->isFinished());
  EXPECT_EQ(link->optionalProgressForIdentifier(task), nullptr) << "the end callback came before the reply";
}

}  // namespace
