// The "Check for Updates…" window on a display of its own, driven against a loopback feed:
// the steps it shows, the outcome it ends with, and screenshots in build/tests/screenshots.
// (The outcome "installed" needs the privileged tool and runs in the end-to-end test.)
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "VOUpdateWindowController.hpp"
#include "download_server.hpp"
#include "foundation/localized_string.hpp"
#include "ipc/connection.hpp"
#include "update_support.hpp"

namespace {

using namespace updatetest;

// Drives the update window through a complete check against small feeds and compares the titles,
// status, details and buttons it ends with. The suite starts the server first, because the feeds
// contain its addresses. Check builds a controller and a window, records the titles while the
// event loop runs, and copies what the window shows into a Run, since both objects are gone when
// it returns. Each test picks a feed and compares the Run. The program has its own main, because
// widgets need a QApplication before a test creates them.
QString Text(const char* key) { return foundation::LocalizedString(QString::fromUtf8(key)); }

// On xcb the picture is taken from the screen, as the window really appears there; on other
// platforms the widget draws itself into the pixmap.
void SaveScreenshot(QWidget* window, const QString& name) {
  QDir directory(QString::fromStdString(BuildDirectory()) + QStringLiteral("/tests/screenshots"));
  // save does not create missing folders.
  directory.mkpath(QStringLiteral("."));
  QPixmap shot = QGuiApplication::platformName() == QLatin1String("xcb") ? window->screen()->grabWindow(window->winId())
                                                                          : window->grab();
  EXPECT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(directory.filePath(name))) << name.toStdString();
}

// A feed with a single item. The values are inserted without XML escaping, so the address must not
// contain "&" or quotes.
QByteArray Feed(const QString& version, const QString& url) {
  return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:r=\"urn:renova\"><channel><title>Ostrel</title>\n"
         "<item><r:minimumSystemVersion>1</r:minimumSystemVersion><enclosure url=\"" +
         url.toUtf8() + "\" r:version=\"" + version.toUtf8() + "\" type=\"application/octet-stream\"/></item>\n</channel></rss>\n";
}

class UpdateWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder;
    ::setenv("XDG_CACHE_HOME", (*folder_ / "cache").c_str(), 1);
    // The services run straight from the build directory, with no test key installed for them.
    ipc::SetServiceSearchPath({QString::fromStdString(BuildDirectory() + "/lib/ostrel/services")});
    fs::create_directories(*folder_ / "www");
    server_ = new TestServer({"--root", QString::fromStdString((*folder_ / "www").string())});
    // Offers the same version that Check gives the controller, 1.0, so there is nothing newer to
    // download.
    WriteFile(*folder_ / "www/current.xml", Feed("1.0", server_->url("/files/Ostrel-1.0.pkg").toString()).toStdString());
    // A newer version, so the download starts, but its address leads to no file.
    WriteFile(*folder_ / "www/missing.xml", Feed("2.0", server_->url("/missing").toString()).toStdString());
    // A package no pinned key signed: the download's assessment refuses it.
    WriteFile(*folder_ / "www/refused.xml", Feed("2.0", server_->url("/files/Ostrel-2.0.pkg").toString()).toStdString());
    // The first line is a correct package header, but the second holds words where the length of
    // the signature belongs.
    WriteFile(*folder_ / "www/Ostrel-2.0.pkg", "ostrel-update-package 1\nnot signed\n");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }

  // Plain copies of the window's state, valid after the window is destroyed.
  struct Run {
    QStringList titles;  // each title the window showed, in order
    QString status;
    int progress = 0;
    bool restartVisible = false;
    bool detailsOffered = false;
    bool detailsShownAtFirst = false;
    QString details;      // as shown once "Details" is clicked
    bool onScreen = false;  // the whole window within the screen's available area
  };
  // Opens the window on `feed`, checks, and waits for the outcome.
  Run Check(const QString& feed, const QString& screenshot) {
    return Check(server_->url(QStringLiteral("/files/") + feed), screenshot);
  }
  Run Check(const QUrl& feed, const QString& screenshot) {
    // "1.0" stands for the installed version: a feed with 1.0 is up to date, one with 2.0 starts a
    // download.
    VOUpdateController controller(feed, QStringLiteral("1.0"));
    // Declared after the controller so that it is destroyed first and never outlives the object it
    // points to.
    VOUpdateWindowController window(&controller);
    auto* title = window.findChild<QLabel*>(QStringLiteral("title"));
    Run run;
    // Adds a title only when it differs from the last one, so checking, checking, failed is kept
    // as two entries. The extra calls below therefore do no harm.
    auto record = [&] {
      if (run.titles.isEmpty() || run.titles.last() != title->text()) run.titles << title->text();
    };
    // Queued, so the title is read on a later turn of the event loop, after slots connected
    // directly have set it. With the window as context, the connection ends when the window does.
    QObject::connect(&controller, &VOUpdateController::stepChanged, &window, record, Qt::QueuedConnection);
    window.checkForUpdates();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Takes the opening title even if no step change has been delivered yet.
    record();
    // qWaitFor keeps the event loop running, which the check needs to make progress.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.isRunning(); }, 30'000));
    // Delivers step changes still in the queue before the final title is recorded.
    QCoreApplication::processEvents();
    record();
    run.status = window.findChild<QLabel*>(QStringLiteral("status"))->text();
    run.progress = window.findChild<QProgressBar*>(QStringLiteral("progress"))->value();
    run.restartVisible = window.findChild<QPushButton*>(QStringLiteral("restartButton"))->isVisible();
    auto* detailsButton = window.findChild<QToolButton*>(QStringLiteral("detailsButton"));
    auto* details = window.findChild<QLabel*>(QStringLiteral("details"));
    // A button that does not exist counts as not offered.
    run.detailsOffered = detailsButton && detailsButton->isVisible();
    // Must be read before the click below, which unfolds the text.
    run.detailsShownAtFirst = details && details->isVisible();
    if (run.detailsOffered) {
      // Opened as a person opens them: a click on "Details".
      QTest::mouseClick(detailsButton, Qt::LeftButton);
      EXPECT_TRUE(QTest::qWaitFor([&] { return details->isVisible(); }, 5'000));
      // Gives the window time to settle at its new size before it is measured and photographed.
      QTest::qWait(200);
      run.details = details->isVisible() ? details->text() : QString();
    }
    // Measured with the details open, and with the window frame included, so a window that grows
    // past the screen edge is caught.
    QRect area = window.screen()->availableGeometry();
    run.onScreen = area.contains(window.frameGeometry());
    // Reported here with its numbers, so a test that does not look at onScreen fails as well.
    if (!run.onScreen)
      ADD_FAILURE() << "window " << window.frameGeometry().x() << "," << window.frameGeometry().y() << " "
                    << window.frameGeometry().width() << "x" << window.frameGeometry().height();
    SaveScreenshot(&window, screenshot);
    return run;
  }

  static inline ScratchFolder* folder_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

TEST_F(UpdateWindowTest, SaysWhenOstrelIsUpToDate) {
  Run run = Check(QStringLiteral("current.xml"), QStringLiteral("update-uptodate.png"));
  EXPECT_EQ(run.titles, (QStringList{Text("update.title.checking"), Text("update.title.uptodate")}));
  // "%@" in the text is the placeholder for the version.
  EXPECT_EQ(run.status, foundation::LocalizedString(QStringLiteral("update.uptodate")).replace(QStringLiteral("%@"), QStringLiteral("1.0")));
  // The bar ends at 1000 although nothing was downloaded.
  EXPECT_EQ(run.progress, 1000);
  EXPECT_FALSE(run.restartVisible);
}

TEST_F(UpdateWindowTest, AFailedDownloadEndsWithItsReasonAndNoRestart) {
  Run run = Check(QStringLiteral("missing.xml"), QStringLiteral("update-failed.png"));
  EXPECT_EQ(run.titles, (QStringList{Text("update.title.checking"), Text("update.title.downloading"), Text("update.title.failed")}));
  EXPECT_FALSE(run.status.isEmpty());
  // A status that starts with "update." would be a bare table key shown to the user.
  EXPECT_FALSE(run.status.startsWith(QStringLiteral("update.")));
  EXPECT_FALSE(run.restartVisible);
}

TEST_F(UpdateWindowTest, ARefusedPackageIsExplainedInWordsWithItsCodesFoldedUnderDetails) {
  Run run = Check(QStringLiteral("refused.xml"), QStringLiteral("update-refused.png"));
  // Only the last title is compared; the steps before it are left open.
  EXPECT_EQ(run.titles.last(), Text("update.title.failed"));
  EXPECT_EQ(run.status, Text("update.refused.signature")) << "a sentence, no codes";
  EXPECT_TRUE(run.detailsOffered);
  EXPECT_FALSE(run.detailsShownAtFirst) << "folded until asked for";
  // The same code that the verify service gives for a package it cannot accept.
  EXPECT_TRUE(run.details.contains(QStringLiteral("osstatus -67585"))) << "the code stays, for whoever helps: "
                                                                       << run.details.toStdString();
  EXPECT_FALSE(run.restartVisible);
  EXPECT_TRUE(run.onScreen);
}

TEST_F(UpdateWindowTest, ACheckThatCannotReachTheServerSaysSoInWords) {
  // A loopback port nothing listens on: what a computer without a network meets.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Reads back the chosen port. The socket never listens and is closed before the check, so a
  // connection to that port is refused.
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  // The port is stored in network byte order and has to be converted before it is printed.
  QUrl feed(QStringLiteral("http://127.0.0.1:%1/feed.xml").arg(ntohs(address.sin_port)));

  Run run = Check(feed, QStringLiteral("update-check-unreachable.png"));
  EXPECT_EQ(run.titles, (QStringList{Text("update.title.checking"), Text("update.title.checkfailed")}));
  EXPECT_EQ(run.status, Text("update.failed.unreachable"));
  EXPECT_FALSE(run.detailsShownAtFirst);
  EXPECT_TRUE(run.details.contains(QStringLiteral("NSURLErrorDomain -1004"))) << "the cause, folded: " << run.details.toStdString();
  EXPECT_FALSE(run.restartVisible);
  EXPECT_TRUE(run.onScreen);
}

}  // namespace

int main(int argc, char** argv) {
  // Test discovery runs without the test's environment: no display, no window.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    // Has to be set before QApplication is created, because the platform is chosen there. If
    // either variable has a value, the choice is left to the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // Qt removes its own options from the argument list first, and the test framework then reads
  // what is left.
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
