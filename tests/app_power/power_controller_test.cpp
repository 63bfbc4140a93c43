// The power controller against a login manager of the test's own on a private bus: one
// inhibitor while any document serves and keep-awake allows it, released by closing its
// descriptor, no copy in child processes, and retries after a refusal or a missing bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include "../foundation/event_loop.hpp"
#include "login_manager.hpp"
#include "VODocument.hpp"
#include "VOPowerController.hpp"
#include "foundation/user_defaults.hpp"

namespace {

QStringList& Warnings() {
  static QStringList warnings;
  return warnings;
}

void Capture(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtWarningMsg) Warnings().append(message);
  fprintf(stderr, "%s\n", qPrintable(message));
}

class PowerControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::UserDefaults::Standard().removeObject(VOPowerController::kKeepAwakeKey);
    Warnings().clear();
  }
  static void Serve(VODocument& document, bool serving) {
    document.setFileServer(serving ? QStringLiteral("http://127.0.0.1:8080/") : QString());
  }
  static void SetKeepAwake(bool keepAwake) {
    foundation::UserDefaults::Standard().setObject(VOPowerController::kKeepAwakeKey, keepAwake);
  }
};

// The fake's pipe inode of call `line` ("inhibit <n> <what> <mode> <inode>").
QString PipeOf(const QString& line) { return QStringLiteral("pipe:[%1]").arg(line.section(' ', 4, 4)); }

// The targets of the descriptors that process `pid` holds.
QStringList DescriptorTargets(const QString& pid) {
  QStringList targets;
  const QString folder = "/proc/" + pid + "/fd";
  for (const QString& name : QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::AllEntries))
    targets.append(QFile::symLinkTarget(folder + '/' + name).section('/', -1));
  return targets;
}

TEST_F(PowerControllerTest, TwoServingDocumentsShareOneInhibitorUntilNeitherNeedsIt) {
  LoginManager manager;
  VOPowerController controller;
  VODocument first, second;
  controller.addClient(&first);
  controller.addClient(&second);
  controller.addClient(&first);           // already registered
  controller.removeClient(&controller);   // never registered
  EXPECT_EQ(controller.clients().size(), 2);

  Serve(first, true);
  Serve(second, true);
  ASSERT_TRUE(manager.waitFor("inhibit", 1));
  ASSERT_TRUE(WaitFor([&] { return controller.active(); }));
  const QStringList calls = manager.linesStarting("inhibit");
  ASSERT_EQ(calls.size(), 1) << calls.join('\n').toStdString();
  EXPECT_EQ(calls[0].section(' ', 2, 3), "idle block");

  // One document stops: the other still keeps the computer awake.
  Serve(first, false);
  EndTurn();
  EXPECT_TRUE(controller.active());
  EXPECT_TRUE(manager.linesStarting("released").isEmpty());

  Serve(second, false);
  EXPECT_FALSE(controller.active());
  ASSERT_TRUE(manager.waitFor("released", 1));

  // Serving again takes a new inhibitor; removing both clients releases it.
  Serve(first, true);
  Serve(second, true);
  ASSERT_TRUE(WaitFor([&] { return controller.active(); }));
  controller.removeClient(&first);
  EXPECT_TRUE(controller.active());
  controller.removeClient(&second);
  EXPECT_FALSE(controller.active());
  ASSERT_TRUE(manager.waitFor("released", 2));
  EXPECT_EQ(manager.linesStarting("inhibit").size(), 2);
  EXPECT_TRUE(Warnings().isEmpty()) << Warnings().join('\n').toStdString();
}

TEST_F(PowerControllerTest, KeepAwakeDecidesAtOnce) {
  LoginManager manager;
  SetKeepAwake(false);
  VOPowerController controller;
  VODocument document;
  controller.addClient(&document);
  Serve(document, true);
  EndTurn();
  EXPECT_FALSE(controller.active());

  SetKeepAwake(true);
  ASSERT_TRUE(WaitFor([&] { return controller.active(); }));
  SetKeepAwake(false);
  EXPECT_FALSE(controller.active());
  ASSERT_TRUE(manager.waitFor("released", 1));
  EXPECT_EQ(manager.linesStarting("inhibit").size(), 1);
}

TEST_F(PowerControllerTest, AReplyThatComesAfterTheNeedPassedIsReleasedAtOnce) {
  LoginManager manager;
  VOPowerController controller;
  VODocument document;
  controller.addClient(&document);
  Serve(document, true);
  Serve(document, false);  // before the login manager's reply arrives
  ASSERT_TRUE(manager.waitFor("released", 1));
  EXPECT_FALSE(controller.active());
  EXPECT_EQ(manager.linesStarting("inhibit").size(), 1);
}

TEST_F(PowerControllerTest, ChildProcessesHoldNoCopyOfTheInhibitor) {
  LoginManager manager;
  VOPowerController controller;
  VODocument document;
  controller.addClient(&document);
  Serve(document, true);
  ASSERT_TRUE(WaitFor([&] { return controller.active(); }));
  ASSERT_TRUE(manager.waitFor("inhibit", 1));
  const QString pipe = PipeOf(manager.linesStarting("inhibit")[0]);
  ASSERT_TRUE(DescriptorTargets("self").contains(pipe)) << "the controller does not hold " << pipe.toStdString();

  QProcess child;
  child.start("cat", {});  // waits on its standard input until closed
  ASSERT_TRUE(child.waitForStarted());
  const QString pid = QString::number(child.processId());
  const QStringList targets = DescriptorTargets(pid);
  EXPECT_FALSE(targets.isEmpty());
  EXPECT_FALSE(targets.contains(pipe)) << targets.join(' ').toStdString();

  // Released while the child still runs: no copy anywhere keeps the pipe open.
  Serve(document, false);
  ASSERT_TRUE(manager.waitFor("released", 1));
  child.closeWriteChannel();
  child.waitForFinished();
}

TEST_F(PowerControllerTest, RefusalLeavesItInactiveAndTheNextChangeTriesAgain) {
  LoginManager manager(/*refuse=*/1);
  VOPowerController controller;
  VODocument first, second;
  controller.addClient(&first);
  controller.addClient(&second);
  Serve(first, true);
  ASSERT_TRUE(manager.waitFor("refused", 1));
  ASSERT_TRUE(WaitFor([&] { return !Warnings().isEmpty(); }));
  EXPECT_FALSE(controller.active());
  EXPECT_EQ(Warnings(), QStringList{"[ERROR] Inhibit failed: org.freedesktop.DBus.Error.AccessDenied"});

  Serve(second, true);
  ASSERT_TRUE(WaitFor([&] { return controller.active(); }));
  EXPECT_EQ(manager.linesStarting("inhibit").size(), 1);
}

TEST_F(PowerControllerTest, NoBusLeavesItInactiveAndTheNextChangeTriesAgain) {
  QTemporaryDir folder;
  const QString socket = folder.filePath("bus");
  VOPowerController controller("unix:path=" + socket);
  VODocument document;
  controller.addClient(&document);
  Serve(document, true);
  EndTurn();
  EXPECT_FALSE(controller.active());
  ASSERT_EQ(Warnings().size(), 1);
  EXPECT_TRUE(Warnings()[0].startsWith("[ERROR] Inhibit failed: org.freedesktop.DBus.Error.")) << Warnings()[0].toStdString();

  SetKeepAwake(false);
  SetKeepAwake(true);  // the next change tries again, and fails again the same way
  EndTurn();
  EXPECT_FALSE(controller.active());
  EXPECT_EQ(Warnings().size(), 2);
}

TEST_F(PowerControllerTest, ADestroyedClientLeavesTheSetAndReleases) {
  LoginManager manager;
  VOPowerController controller;
  auto document = std::make_unique<VODocument>();
  controller.addClient(document.get());
  Serve(*document, true);
  ASSERT_TRUE(WaitFor([&] { return controller.active(); }));
  document.reset();
  EXPECT_TRUE(controller.clients().isEmpty());
  EXPECT_FALSE(controller.active());
  ASSERT_TRUE(manager.waitFor("released", 1));
}

}  // namespace

int main(int argc, char** argv) {
  // The controller's user defaults live in a folder of this run.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  QCoreApplication application(argc, argv);
  QCoreApplication::setOrganizationName("vesk");
  QCoreApplication::setApplicationName("power_controller_test");
  qInstallMessageHandler(Capture);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
