// The framework's install step against the real install service, with a stand-in authority
// program and no install tool (so the authority program is always asked): the authority
// step alone and its outcomes, an installation that stops at a cancelled prompt, and the
// file error of a package that cannot be referenced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <chrono>
#include <future>

#include "Renova/RVInstallToolProtocols.hpp"
#include "Renova/RVUpdateInstall.hpp"
#include "download_server.hpp"
#include "ipc/connection.hpp"
#include "update_support.hpp"

namespace {

using namespace updatetest;
using namespace std::chrono_literals;

// Checks how the framework passes on the answer of the authority program, which a shell script
// plays here. SetUp gives each test a services folder of its own and points the service search
// path at it. It creates only the directory for the script, so a test must call Authority before
// it makes a request. One test runs the authority step alone and one a whole installation that
// ends there; the test outside the fixture checks the errors for unusable package paths.
class UpdateInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureCoreApplication(); }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is then left out, so no test runs
    // with the setup half done.
    if (fs::exists(kRVInstallToolSocket.toStdString())) GTEST_SKIP() << "an install tool runs on this computer";
    // The real service, in a services folder of its own beside a stand-in authority program.
    fs::path service = folder_ / "services/vesk.ostrel.update.install";
    // Creates the service folder as well, which the two copies below need.
    fs::create_directories(service / "Ostrel Software Update");
    fs::path built = BuildDirectory() + "/lib/ostrel/services/vesk.ostrel.update.install";
    // copy_file fails on an existing target; that cannot happen here because folder_ is new for
    // each test.
    fs::copy_file(built / "vesk.ostrel.update.install", service / "vesk.ostrel.update.install");
    fs::copy_file(built / "Info.json", service / "Info.json");
    ipc::SetServiceSearchPath({QString::fromStdString((folder_ / "services").string())});
  }

  // The authority program answers with `fields` added to its request's uuid.
  void Authority(const std::string& fields) {
    // The program has the same name as the folder that holds it.
    fs::path program = folder_ / "services/vesk.ostrel.update.install/Ostrel Software Update/Ostrel Software Update";
    // The second argument is the request's uuid and the answer goes to descriptor 3. The text
    // passes through C++ and then the shell, so each JSON quote is written as \\\" here and in
    // `fields`. `fields` must be empty or start with a comma: empty gives {"uuid":"<uuid>"}.
    WriteFile(program, "#!/bin/sh\necho \"{\\\"uuid\\\":\\\"$2\\\"" + fields + "}\" >&3\n");
    // A newly written file is not executable, and the service has to start it as a program.
    fs::permissions(program, fs::perms(0755));
  }

  ScratchFolder folder_;
};

TEST_F(UpdateInstallTest, TheAuthorityStepAloneAnswersOnItsQueue) {
  struct Case {
    const char* name;
    std::string fields;
    qint64 code;  // 0: the tool is available
    QString text;
  };
  // The program reports 89 for a cancelled prompt, and the completion is expected to carry EPERM
  // with the text unchanged.
  const Case cases[] = {
      {"approved", "", 0, {}},
      {"cancelled at the prompt",
       ",\\\"error-code\\\":89,\\\"error-localizedDescription\\\":\\\"The authorization request was cancelled.\\\"", EPERM,
       "The authorization request was cancelled."},
  };
  QThreadPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the script of the previous case before the next request starts.
    Authority(c.fields);
    std::promise<std::pair<foundation::Error, bool>> answered;
    RVUpdateInstall::requestAuthorityWithQueue(&pool, [&](const foundation::Error& error) {
      // Compares with the application's thread, which is the one running this test.
      answered.set_value({error, QThread::currentThread() != QCoreApplication::instance()->thread()});
    });
    // The promise keeps a value that was set earlier, so taking the future after the request loses
    // nothing.
    auto future = answered.get_future();
    // This thread blocks without processing events, so a completion posted to it would never run
    // and the wait would time out.
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    auto [error, offMain] = future.get();
    EXPECT_EQ(error.code(), c.code) << error.text().toStdString();
    EXPECT_EQ(error.localizedDescription(), c.text);
    EXPECT_TRUE(offMain) << "the completion runs on the queue's thread";
  }
}

TEST_F(UpdateInstallTest, ACancelledPromptEndsTheInstallationBeforeItStarts) {
  Authority(",\\\"error-code\\\":89,\\\"error-localizedDescription\\\":\\\"The authorization request was cancelled.\\\"");
  WriteFile(folder_ / "Ostrel-2.0.pkg", "package");
  foundation::Error completed;
  // Counted, since a second completion would otherwise only overwrite the first error unseen.
  int completions = 0;
  auto install = RVUpdateInstall::installWithFileURL(QUrl::fromLocalFile(QString::fromStdString((folder_ / "Ostrel-2.0.pkg").string())),
                                                     nullptr, [&](const foundation::Error& error) {
                                                       completed = error;
                                                       ++completions;
                                                     });
  // Waits for the object to finish and not for the completion, so the count below also shows that
  // the completion had run by then.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !install->isFinished() && std::chrono::steady_clock::now() < deadline;)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_TRUE(install->isFinished());
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(completed.localizedDescription(), "The authorization request was cancelled.");
  EXPECT_EQ(install->localizedProgress(), "The authorization request was cancelled.");
  // The authority step accounts for 2 units even when it is refused.
  EXPECT_EQ(install->progress()->completedUnitCount(), 2) << "the installation's 98 units never started";
}

TEST(UpdateInstallFile, APackageThatCannotBeReferencedGivesTheRealError) {
  ScratchFolder folder;
  WriteFile(folder / "file", "not a folder");
  // The target is relative and names the link itself, so following it never ends and the system
  // reports ELOOP.
  fs::create_symlink("loop", folder / "loop");
  struct Case {
    const char* name;
    fs::path path;
    int code;
  };
  const Case cases[] = {
      {"gone", folder / "missing.pkg", ENOENT},
      {"a file on the way", folder / "file/Ostrel-2.0.pkg", ENOTDIR},
      {"a link that leads to itself", folder / "loop", ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error is the return value, so no event loop is needed here.
    foundation::Error error =
        RVUpdateInstall::launchWithFileAtURL(QUrl::fromLocalFile(QString::fromStdString(c.path.string())), QUuid::createUuid());
    EXPECT_EQ(error.domain(), "posix");
    EXPECT_EQ(error.code(), c.code) << error.text().toStdString();
  }
}

}  // namespace
