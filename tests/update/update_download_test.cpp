// The download step as the framework runs it: a package served on loopback, fetched by the
// real download service, placed in the private folder and assessed by the real verify
// service in a tree laid out like an installed one.
#include "Renova/RVUpdateDownload.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QThreadPool>
#include <chrono>
#include <thread>

#include "Renova/RVIsolatedService.hpp"
#include "Renova/Renova.hpp"
#include "download_server.hpp"
#include "foundation/localized_string.hpp"
#include "ipc/connection.hpp"
#include "update_support.hpp"

namespace {

using namespace updatetest;
using namespace std::chrono_literals;

// Fetches packages over loopback and checks what the completion receives and what remains in the
// cache folder. The suite builds one signing key, one installed-style tree and one server, and the
// fixture's tests share them through static pointers. Each of these tests starts from a cleared
// cache, because they compare exact folder counts. Download starts a transfer, runs the event loop
// until the completion has come, and returns the values it was given together with the last
// progress text. The final test needs none of this and calls the file name rule directly.
class UpdateDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EnsureCoreApplication();
    // The cache variable must point into this folder before the first download, so that clearCache
    // works on scratch data and not on the cache of whoever runs the tests.
    folder_ = new ScratchFolder;
    ::setenv("XDG_CACHE_HOME", (*folder_ / "cache").c_str(), 1);
    // One pair serves both sides: its public key is installed in the tree as "Ostrel Release.pub"
    // and its secret key signs good.pkg. That is why an accepted package reports the signer
    // "Ostrel Release".
    KeyPair release = MakeKeyPair(folder_->path(), "release");
    fs::path tree = *folder_ / "tree";
    MakeAssessTree(tree, {{"Ostrel Release", release}});
    fs::create_directories(tree / "lib/ostrel/services");
    // The services are copied into the tree so that they run beside its assessment tool and the
    // test key.
    for (const char* service : {"vesk.ostrel.update.download", "vesk.ostrel.update.verify"})
      fs::copy(BuildDirectory() + "/lib/ostrel/services/" + service, tree / "lib/ostrel/services" / service,
               fs::copy_options::recursive);
    ipc::SetServiceSearchPath({QString::fromStdString((tree / "lib/ostrel/services").string())});

    fs::create_directories(*folder_ / "www");
    WriteFile(*folder_ / "www/good.pkg", MakePackage(folder_->path(), release, "payload"));
    // Plain bytes with no package header or signature: the transfer succeeds and the refusal comes
    // from the assessment.
    WriteFile(*folder_ / "www/unsigned.pkg", "payload");
    server_ = new TestServer({"--root", QString::fromStdString((*folder_ / "www").string())});
  }
  // The server goes first, since it serves files out of the folder.
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }
  void SetUp() override { RVUpdateDownload::clearCache(); }

  // A progress text as the framework's string table gives it.
  static QString Text(const char* key) {
    // A text equal to its key counts as missing. Without this check a comparison could pass with
    // the bare key on both sides.
    QString text = foundation::LocalizedString(RVIsolatedService::frameworkBundle(), key);
    EXPECT_NE(text, key) << "the table holds a text for " << key;
    return text;
  }

  struct Result {
    QUrl file;
    QString signer;
    foundation::Error error;
    // Left empty by the completion and filled in by Download once the operation has ended.
    QString progressAtEnd;
  };
  // Runs a download to its end; `during` runs once the object exists.
  Result Download(const QString& path, const std::function<void(RVUpdateDownload&)>& during = {}) {
    Result result;
    bool done = false;
    auto download = RVUpdateDownload::downloadWithRequest({server_->url(path)}, nullptr,
                                                          [&](const QUrl& file, const QString& signer,
                                                              const foundation::Error& error) {
                                                            result = {file, signer, error, {}};
                                                            done = true;
                                                          });
    // Read before the first round of events, so no posted progress change can have replaced the
    // initial text yet.
    EXPECT_EQ(download->localizedProgress(), Text("download.preparing"));
    if (during) during(*download);
    // processEvents does not wait for new events, so the loop polls; 50 ms limits one round and
    // keeps the deadline in view.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(done);
    EXPECT_TRUE(download->isFinished());
    // The progress text that follows the completion: posted once the operation has ended.
    Renova::sharedQueue()->waitForDone(10'000);
    // Draining the pool only guarantees that the text was posted. It reaches the object in this
    // round of events, so the read must come after it.
    QCoreApplication::processEvents();
    result.progressAtEnd = download->localizedProgress();
    return result;
  }

  // Lists what is left as "folder/file" for failure messages. Hidden entries are included because
  // a name such as ".bashrc" is allowed.
  static QStringList Packages() {
    QStringList found;
    QDir cache(RVUpdateDownload::cacheDirectory());
    for (const QString& folder : cache.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
      for (const QString& file : QDir(cache.filePath(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        found << folder + "/" + file;
    return found;
  }
  // A cache directory that does not exist gives an empty list and so counts as 0.
  static int Folders() {
    return QDir(RVUpdateDownload::cacheDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).size();
  }

  // Static because the framework builds a new fixture object for each test, while the tree and the
  // server are made once.
  static inline ScratchFolder* folder_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

TEST_F(UpdateDownloadTest, AnAcceptedPackageLandsInAFolderOfItsOwnUnderASafeName) {
  struct Case {
    QString path;
    QString name;  // the file's name in its folder; empty: the folder's UUID with .pkg
  };
  // All four paths fetch the same good.pkg, and only the expected name differs. "../../.bashrc" is
  // cut to its last part, ".bashrc"; ".." leaves no usable name, so the file becomes
  // "<folder>.pkg".
  const Case cases[] = {
      {"/files/good.pkg", "good.pkg"},
      {"/files/good.pkg?name=Ostrel%202.0.pkg", "Ostrel 2.0.pkg"},
      {"/files/good.pkg?name=../../.bashrc", ".bashrc"},
      {"/files/good.pkg?name=..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    Result result = Download(c.path);
    ASSERT_FALSE(result.error) << result.error.text().toStdString();
    EXPECT_EQ(result.signer, "Ostrel Release");
    EXPECT_EQ(result.progressAtEnd, Text("download.done"));
    QFileInfo file(result.file.toLocalFile());
    QString folder = file.dir().dirName();
    // The path is rebuilt from the cache directory and one folder name, so a file placed higher up
    // or nested deeper fails here.
    EXPECT_EQ(file.dir().absolutePath(), RVUpdateDownload::cacheDirectory() + "/" + folder) << "inside its own folder";
    // fromString gives a null UUID for text that is not one.
    EXPECT_FALSE(QUuid::fromString(folder).isNull());
    EXPECT_EQ(file.fileName(), c.name.isEmpty() ? folder + ".pkg" : c.name);
    EXPECT_EQ(ReadFile(file.filePath().toStdString()), ReadFile(*folder_ / "www/good.pkg"));
  }
  // The cache is cleared only in SetUp, so the four downloads add up; a reused folder would give a
  // smaller count.
  EXPECT_EQ(Folders(), 4) << "every download has a folder of its own";
  RVUpdateDownload::clearCache();
  EXPECT_FALSE(QDir(RVUpdateDownload::cacheDirectory()).exists());
  RVUpdateDownload::clearCache();  // nothing there: nothing happens
}

TEST_F(UpdateDownloadTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* path;
    QString domain;
    // 0 means that the code is not compared, only the domain.
    qint64 code;
  };
  const Case cases[] = {
      {"/files/unsigned.pkg", "osstatus", 0},  // rejected by the assessment, whatever its code
      {"/missing", "RVIsolatedDownload", 404},
      {"/redirect-file", RVURLErrorDomain, RVURLErrorUnsupportedURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result result = Download(c.path);
    EXPECT_EQ(result.error.domain(), c.domain) << result.error.text().toStdString();
    if (c.code != 0) {
      EXPECT_EQ(result.error.code(), c.code);
    }
    EXPECT_TRUE(result.file.isEmpty());
    EXPECT_TRUE(result.signer.isEmpty());
    // A rejected package is deleted right after the completion is queued.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((Folders() != 0) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The count may drop to 0 only after Download returns, hence the polling above; the names of
    // leftovers go into the message.
    EXPECT_EQ(Folders(), 0) << Packages().join(", ").toStdString();
  }
}

TEST_F(UpdateDownloadTest, CancellingTheTransferGivesTheCancelledErrorAndNoFile) {
  // The callback runs before Download's own loop starts, so it has to process events itself to see
  // the progress text change.
  Result result = Download("/hold", [](RVUpdateDownload& download) {
    // Cancel once bytes have arrived, so the transfer is under way in the service.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (download.localizedProgress() == Text("download.preparing") && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Cancelling still leads to a completion, which is what lets Download's loop end.
    download.cancel();
  });
  EXPECT_EQ(result.error.domain(), RVURLErrorDomain);
  EXPECT_EQ(result.error.code(), RVURLErrorCancelled);
  EXPECT_TRUE(result.file.isEmpty());
  EXPECT_EQ(Folders(), 0);
}

TEST(UpdateDownloadNames, SafeFileNames) {
  // Only the part after the last slash counts, so "a/" is empty and falls back. A control
  // character rejects the whole name instead of being removed. The limit is 200 bytes in UTF-8,
  // not characters: 100 two-byte letters make 200 and pass, 101 make 202 and fall back.
  const std::pair<QString, QString> cases[] = {
      {"Ostrel-2.0.pkg", "Ostrel-2.0.pkg"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"a/", "fallback"},
      {"..", "fallback"},
      {".", "fallback"},
      {"", "fallback"},
      {QString("bad") + QChar(0) + "name", "fallback"},
      {"line\nbreak", "fallback"},
      {QString(201, 'x'), "fallback"},
      {QString(200, 'x'), QString(200, 'x')},
      {QString(100, QChar(0x00e9)), QString(100, QChar(0x00e9))},  // 200 bytes in UTF-8
      {QString(101, QChar(0x00e9)), "fallback"},
  };
  for (const auto& [suggested, safe] : cases) EXPECT_EQ(RVUpdateDownload::safeFileName(suggested, "fallback"), safe);
}

}  // namespace
