// Update discovery: the choice of the best feed entry as a table, and whole discoveries
// against a feed the test serves on loopback, through the real download and feed-parse
// services.
#include "Renova/RVUpdateDiscover.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "download_server.hpp"
#include "ipc/connection.hpp"
#include "update_support.hpp"

namespace {

using namespace updatetest;
using namespace std::chrono_literals;

// The .invalid domain is reserved and never resolves, so a download started by mistake could not
// reach a real host.
RVFeedEntry Entry(const QString& r, const QString& msv, const QString& url = QStringLiteral("https://u.invalid/p.pkg")) {
  return {{RVFeedEntryKeyURL, url}, {RVFeedEntryKeyRevision, r}, {RVFeedEntryKeyMinimumSystemVersion, msv}};
}

TEST(DiscoverEvaluation, ChoosesTheNewestEntryThatRunsHere) {
  struct Case {
    const char* name;
    QList<RVFeedEntry> entries;
    QString revision;
    QString system;
    QString chosen;  // "r msv"; empty: none
  };
  // An entry has to run on the given system and be newer than the running revision; the highest
  // version wins, and the minimum system version settles ties. With 2.0 listed for 10.13, 10.15
  // and 10.16 on system 10.15, the last cannot run and 10.15 beats 10.13. Unstable entries count
  // only when the running revision is unstable too: 2.0b2 is passed over for 1.0 but offered to
  // 2.0b1.
  const Case cases[] = {
      {"nothing newer", {Entry("1.0", "10.13"), Entry("1.2", "10.13")}, "1.2", "10.15", ""},
      {"trailing zeros are the running release", {Entry("1.2.0", "10.13"), Entry("1.2.0.0", "10.13")}, "1.2", "10.15", ""},
      {"newest first", {Entry("1.3", "10.13"), Entry("2.0", "10.13"), Entry("1.9", "10.13")}, "1.2", "10.15", "2.0 10.13"},
      {"equal versions: highest minimum that runs",
       {Entry("2.0", "10.13"), Entry("2.0", "10.15"), Entry("2.0", "10.16")}, "1.0", "10.15", "2.0 10.15"},
      {"the newest needs a newer system", {Entry("3.0", "11.0"), Entry("2.0", "10.13")}, "1.0", "10.15", "2.0 10.13"},
      {"only entries for a newer system", {Entry("3.0", "11.0")}, "1.0", "10.15", ""},
      {"stable running: unstable never offered", {Entry("2.0b2", "10.13")}, "1.0", "10.15", ""},
      {"unstable running: a stable one first", {Entry("2.0b2", "10.13"), Entry("2.0", "10.13")}, "2.0b1", "10.15",
       "2.0 10.13"},
      // The installer refuses a version whose numbers are lower: it is never offered.
      {"unstable running: never a stable one with lower numbers", {Entry("1.9", "10.13")}, "2.0b1", "10.15", ""},
      {"unstable running: lower stable ones pass over", {Entry("1.9", "10.13"), Entry("2.0b2", "10.13")}, "2.0b1",
       "10.15", "2.0b2 10.13"},
      {"unstable running: a newer unstable one", {Entry("2.0b2", "10.13")}, "2.0b1", "10.15", "2.0b2 10.13"},
      {"no running version accepts every entry", {Entry("0.1", "10.13")}, QString(), "10.15", "0.1 10.13"},
      {"no system version rejects every entry", {Entry("2.0", "10.13")}, "1.0", QString(), ""},
      {"an entry without a version is skipped", {RVFeedEntry{{RVFeedEntryKeyURL, "https://u.invalid/p.pkg"}}}, "1.0",
       "10.15", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RVFeedEntry> best = RVUpdateDiscover::evaluateEntries(c.entries, c.revision, c.system);
    // No choice gives a null QString, which compares equal to the empty string in the table.
    QString chosen = best ? best->value(RVFeedEntryKeyRevision) + " " + best->value(RVFeedEntryKeyMinimumSystemVersion)
                          : QString();
    EXPECT_EQ(chosen, c.chosen);
  }
}

// Works on its own copy of the entry. An entry that has not been through here has no length key,
// and Feed then leaves the length attribute out.
RVFeedEntry Sized(RVFeedEntry entry, qint64 length) {
  entry.insert(RVFeedEntryKeyLength, QString::number(length));
  return entry;
}

// Values are put into the XML as they are, without escaping, so entries must not contain quotes,
// ampersands or angle brackets.
QByteArray Feed(const QList<RVFeedEntry>& entries) {
  QByteArray feed = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:r=\"urn:renova\"><channel><title>Ostrel</title>\n";
  for (const RVFeedEntry& entry : entries) {
    feed += "<item><r:minimumSystemVersion>" + entry.value(RVFeedEntryKeyMinimumSystemVersion).toUtf8() +
            "</r:minimumSystemVersion><enclosure url=\"" + entry.value(RVFeedEntryKeyURL).toUtf8() +
            "\" r:version=\"" + entry.value(RVFeedEntryKeyRevision).toUtf8() + "\" type=\"application/octet-stream\"" +
            (entry.contains(RVFeedEntryKeyLength) ? " length=\"" + entry.value(RVFeedEntryKeyLength).toUtf8() + "\"" : QByteArray()) +
            "/></item>\n";
  }
  return feed + "</channel></rss>\n";
}

class DiscoverTest : public ::testing::Test {
 protected:
  // The order matters: the application object and the service search path are in place before a
  // discovery starts, and the feeds folder exists before files are written to it and the server is
  // given it as root.
  static void SetUpTestSuite() {
    EnsureCoreApplication();
    scratch_ = new ScratchFolder;
    ::setenv("XDG_CACHE_HOME", (*scratch_ / "xdg").c_str(), 1);
    ipc::SetServiceSearchPath({QString::fromStdString(BuildDirectory() + "/lib/ostrel/services")});
    fs::create_directories(*scratch_ / "feeds");
    // Discover() runs as revision 1.0 on system 10.0, so 1.5 and 2.0 both qualify and 2.0 wins,
    // while 9.0 is ruled out by its minimum of 999.0.
    WriteFile(*scratch_ / "feeds/newer.xml",
              Feed({Entry("1.5", "1.0", "https://u.invalid/old.pkg"), Sized(Entry("2.0", "1.0", "https://u.invalid/Ostrel-2.0.pkg"), 4096),
                    Entry("9.0", "999.0", "https://u.invalid/future.pkg")}).toStdString());
    WriteFile(*scratch_ / "feeds/unsized.xml", Feed({Entry("2.0", "1.0", "https://u.invalid/Ostrel-2.0.pkg")}).toStdString());
    WriteFile(*scratch_ / "feeds/current.xml", Feed({Entry("1.0", "1.0")}).toStdString());
    // The IPv6 bracket is never closed, so the URL is invalid. The entry itself is newer than 1.0
    // and runs here, so the discovery fails on the URL and not for want of an entry.
    WriteFile(*scratch_ / "feeds/badurl.xml", Feed({Entry("2.0", "1.0", "http://[::1")}).toStdString());
    WriteFile(*scratch_ / "feeds/notxml.xml", "not a feed");
    WriteFile(*scratch_ / "feeds/empty.xml", "");
    server_ = new TestServer({"--root", QString::fromStdString((*scratch_ / "feeds").string())});
  }
  static void TearDownTestSuite() {
    // The server goes first because it serves files from the scratch folder.
    delete server_;
    delete scratch_;
  }

  struct Result {
    std::shared_ptr<RVUpdate> update;
    foundation::Error error;
    std::vector<qint64> completed;  // the discovery's completed units as they changed
    int completions = 0;
  };
  // Runs one discovery to its end and returns what its callbacks recorded. It turns the event loop
  // itself, so tests can read the result as if the call were synchronous.
  Result Discover(const QString& path, const QString& revision = QStringLiteral("1.0"), bool cancel = false) {
    Result result;
    // Guards result.completed, which the progress observer appends to and which may be called on
    // another thread.
    std::mutex lock;
    // Declared before it is assigned because the completion refers to it; this relies on the
    // completion not running inside discoverWithURL, when the pointer is still null. Being
    // declared after result and lock, it is also destroyed before them.
    std::unique_ptr<RVUpdateDiscover> discover;
    discover = RVUpdateDiscover::discoverWithURL(
        server_->url(path), revision, QStringLiteral("10.0"), nullptr,
        [&](std::shared_ptr<RVUpdate> update, const foundation::Error& error) {
          EXPECT_TRUE(discover->isFinished()) << "the properties are set before the completion runs";
          result.update = update;
          result.error = error;
          ++result.completions;
        });
    // The observer is told only which key changed, so it reads the value itself. It captures a
    // plain pointer, so that the progress does not hold a reference to itself through its own
    // observer.
    discover->progress()->addObserver([&, progress = discover->progress().get()](foundation::Progress::Key key) {
      if (key != foundation::Progress::Key::kCompletedUnitCount) return;
      std::lock_guard guard(lock);
      result.completed.push_back(progress->completedUnitCount());
    });
    // Cancelled before the event loop first turns here, so the outcome does not depend on how fast
    // the server answers.
    if (cancel) discover->progress()->cancel();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // processEvents returns once nothing is pending, so the loop goes round until the discovery
    // finishes. After 30 seconds it gives up, and the check below fails instead of the test
    // hanging.
    while (!discover->isFinished() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_TRUE(discover->isFinished());
    std::lock_guard guard(lock);
    return result;
  }

  static ScratchFolder* scratch_;
  static TestServer* server_;
};

ScratchFolder* DiscoverTest::scratch_ = nullptr;
TestServer* DiscoverTest::server_ = nullptr;

TEST_F(DiscoverTest, FindsTheNewestUpdateWithProgressReachingAllUnitsInOrder) {
  Result result = Discover("/files/newer.xml");
  ASSERT_FALSE(result.error) << result.error.text().toStdString();
  ASSERT_TRUE(result.update);
  EXPECT_EQ(result.update->revision(), "2.0");
  EXPECT_EQ(result.update->downloadURL(), QUrl("https://u.invalid/Ostrel-2.0.pkg"));
  EXPECT_EQ(result.update->expectedContentLength(), 4096) << "the size the feed declares";
  Result unsized = Discover("/files/unsized.xml");
  ASSERT_TRUE(unsized.update);
  EXPECT_EQ(unsized.update->expectedContentLength(), -1) << "none declared";
  EXPECT_EQ(result.completions, 1);
  ASSERT_FALSE(result.completed.empty());
  // Equal neighbours pass; only a step backwards fails.
  EXPECT_TRUE(std::is_sorted(result.completed.begin(), result.completed.end()));
  EXPECT_EQ(result.completed.back(), 100);
  std::vector<qint64> steps;
  // Fetching may report many values in between, so only the three stage marks are kept. Since
  // repeats are kept too, the comparison also requires that each mark is reported exactly once.
  for (qint64 units : result.completed)
    if (units == 80 || units == 90 || units == 100) steps.push_back(units);
  EXPECT_EQ(steps, (std::vector<qint64>{80, 90, 100})) << "fetch, parse, evaluation";
}

TEST_F(DiscoverTest, ACancelledDiscoveryEndsWithTheCancelledErrorAndNoUpdate) {
  Result result = Discover("/files/newer.xml", QStringLiteral("1.0"), true);
  EXPECT_FALSE(result.update);
  EXPECT_EQ(result.error.domain(), RVURLErrorDomain);
  EXPECT_EQ(result.error.code(), -999);
  // Cancelling does not drop the completion: it still runs, once, and carries the error.
  EXPECT_EQ(result.completions, 1);
}

TEST_F(DiscoverTest, Outcomes) {
  struct Case {
    const char* path;
    QString domain;  // empty: no error (and no update)
    qint64 code;
  };
  // Both a feed with nothing newer and an empty file end without an error, whereas text that is
  // not XML is an error.
  const Case cases[] = {
      {"/files/current.xml", {}, 0},
      {"/files/empty.xml", {}, 0},
      {"/files/missing.xml", QStringLiteral("RVIsolatedDownload"), 404},  // the status error, not a parse error
      {"/files/notxml.xml", QStringLiteral("xml"), -1},                    // the parser's error, whatever its code
      {"/files/badurl.xml", QStringLiteral("posix"), 79},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result result = Discover(c.path);
    EXPECT_FALSE(result.update);
    EXPECT_EQ(result.error.domain().isEmpty(), c.domain.isEmpty()) << result.error.text().toStdString();
    // Only these two domains are compared exactly. For notxml.xml the test asks just that there is
    // an error, so the -1 in its row is never compared.
    if (c.domain == "RVIsolatedDownload" || c.domain == "posix") {
      EXPECT_EQ(result.error.domain(), c.domain);
      EXPECT_EQ(result.error.code(), c.code);
    }
  }
}

}  // namespace
