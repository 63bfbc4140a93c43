// Passwords shown on never leave a site open: the real document controller launches the real
// web-server service through the real task runner, the site's own window (options, dashboard
// page, log) is driven as a person drives it, and curl asks the site for a file in every
// state the window can show with passwords on. Runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <memory>

#include "../foundation/event_loop.hpp"
#include "../own_network_namespace.hpp"
#include "../session_bus.hpp"
#include "../users_table_typing.hpp"
#include "VOAppearanceSavvyWebView.hpp"
#include "foundation/localized_string.hpp"
#include "VOChangePasswordController.hpp"
#include "VODashboardViewController.hpp"
#include "VODocument.hpp"
#include "VODocumentController.hpp"
#include "VODocumentWindowController.hpp"
#include "VOOptionsTableCellView.hpp"
#include "VOOptionsViewController.hpp"
#include "VOPasswordSet.hpp"
#include "VOPasswordSetSheet.hpp"
#include "VOPowerController.hpp"

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

constexpr int kDeadline = 45000;

// The status curl gets for `url`, with Digest credentials when `user` is given.
int CurlStatus(const QString& url, const QString& user = {}) {
  QStringList arguments = {"-s", "--noproxy", "*", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}"};
  if (!user.isEmpty()) arguments << "--digest" << "-u" << user;
  QProcess curl;
  curl.start(QStringLiteral("curl"), arguments << url);
  curl.waitForFinished(15000);
  return curl.readAllStandardOutput().toInt();
}

// What the document's activities say, for a failure's message.
std::string Activities(const VODocument* site) {
  QStringList lines;
  for (const auto& activity : site->activityController()->activities()) lines.append(activity->pasteboardString());
  return lines.join('\n').toStdString();
}

// The text of an element of the dashboard page, or an empty text while there is none.
QString PageText(QWebEnginePage* page, const QString& id) {
  QString text;
  bool answered = false;
  page->runJavaScript(QStringLiteral("(function () { const e = document.getElementById('%1'); "
                                     "return e && !e.closest('[hidden]') ? e.textContent : ''; })()")
                          .arg(id),
                      [&](const QVariant& result) {
                        text = result.toString();
                        answered = true;
                      });
  WaitFor([&] { return answered; }, kDeadline);
  return text;
}

class PasswordFailClosed : public ::testing::Test {
 protected:
  PasswordFailClosed() : power(session.address()) {
    VODocument::SetWindowControllerMaker([] { return new VODocumentWindowController; });
  }
  ~PasswordFailClosed() override {
    for (ui::Document* document : controller->documents()) document->close();
    EndTurn();
    VODocument::SetWindowControllerMaker({});
  }

  // Opens a site for a folder with a page, with its window, serving on loopback only.
  VODocument* openSite() {
    const QString folder = root.filePath("site");
    QDir().mkpath(folder);
    QFile index(folder + "/index.html");
    index.open(QIODevice::WriteOnly);
    index.write("secret\n");
    index.close();
    controller->handleServices({QUrl::fromLocalFile(folder)});
    if (controller->documents().size() != 1) return nullptr;
    auto* site = qobject_cast<VODocument*>(controller->documents().first());
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    site->addActiveOptionSet("localport", {{"port", port}});
    site->reachSet()->setReach(0);
    url = QStringLiteral("http://127.0.0.1:%1/index.html").arg(port);
    if (!WaitFor([&] { return site->fileServer().contains(QStringLiteral(":%1").arg(port)); }, kDeadline)) {
      ADD_FAILURE() << Activities(site);
      return nullptr;
    }
    return site;
  }

  VODocumentWindowController* windowOf(VODocument* site) {
    return qobject_cast<VODocumentWindowController*>(site->windowControllers().value(0));
  }

  // Waits until the dashboard page says what needs attention, and answers its headline.
  QString dashboardHeadlineWith(VODocument* site, const QString& problem) {
    QWebEnginePage* page = windowOf(site)->dashboardController()->dashboardView()->page();
    WaitFor([&] { return PageText(page, "problem-list").contains(problem); }, kDeadline);
    EXPECT_TRUE(PageText(page, "problem-list").contains(problem)) << PageText(page, "problem-list").toStdString();
    return PageText(page, "headline");
  }

  SessionBus session;
  QTemporaryDir root;
  VOPowerController power;
  std::unique_ptr<VODocumentController> controller = std::make_unique<VODocumentController>(&power);
  QString url;
};

TEST_F(PasswordFailClosed, NoFileIsServedWithoutCredentialsWhileTheWindowShowsPasswordsOn) {
  VODocument* site = openSite();
  ASSERT_TRUE(site);
  VODocumentWindowController* window = windowOf(site);
  ASSERT_TRUE(window);
  ASSERT_TRUE(WaitFor([&] { return window->window()->isVisible(); }, kDeadline));
  ASSERT_EQ(CurlStatus(url), 200) << "open before passwords are on";
  VOPasswordSet* passwords = site->passwordSet();

  // Passwords on without a user: the service refuses the set and closes the site, and the
  // dashboard says so instead of "Your site is published".
  site->addActiveOptionSet("password");
  ASSERT_TRUE(passwords->enabled());
  ASSERT_TRUE(WaitFor([&] { return !passwords->apiErrors().isEmpty(); }, kDeadline));
  EXPECT_EQ(passwords->apiErrors(), QStringList{"Need at least one user."});
  EXPECT_EQ(CurlStatus(url), 401);
  EXPECT_EQ(dashboardHeadlineWith(site, "Passwords: Need at least one user."), "Your site needs attention");

  // A user added through the sheet, as a person does it: the site asks for credentials.
  VOOptionsViewController* options = window->optionsController();
  int row = int(site->activeOptions().indexOf(passwords));
  QPushButton* change = options->cellForRow(row)->findChild<QPushButton*>("changePasswordButton");
  ASSERT_TRUE(change);
  QTest::mouseClick(change, Qt::LeftButton);
  VOChangePasswordController* sheet = VOPasswordSetSheet::openSheet(passwords);
  ASSERT_TRUE(sheet);
  QTest::mouseClick(sheet->window()->findChild<QPushButton*>("addButton"), Qt::LeftButton);
  QTableView* users = sheet->usersTable();
  ASSERT_TRUE(TypeIntoUsersTable(users, 0, 0, "ann"));
  ASSERT_TRUE(TypeIntoUsersTable(users, 0, 1, "pass word"));
  QTest::mouseClick(sheet->window()->findChild<QPushButton*>("confirmButton"), Qt::LeftButton);
  ASSERT_EQ(passwords->usernames(), QStringList{"ann"});
  ASSERT_TRUE(WaitFor([&] { return passwords->apiErrors().isEmpty(); }, kDeadline));
  EXPECT_EQ(CurlStatus(url, "ann:pass word"), 200);
  EXPECT_EQ(CurlStatus(url), 401);

  // Undoing the sheet back to no users: nobody gets in, not even with the old credentials.
  EndTurn();
  site->undoManager()->undo();
  ASSERT_TRUE(passwords->users().isEmpty());
  ASSERT_TRUE(WaitFor([&] { return passwords->apiErrors() == QStringList{"Need at least one user."}; }, kDeadline));
  EXPECT_EQ(CurlStatus(url, "ann:pass word"), 401);
  EXPECT_EQ(CurlStatus(url), 401);
  EXPECT_EQ(dashboardHeadlineWith(site, "Passwords: Need at least one user."), "Your site needs attention");

  // Redo brings ann back; then an empty realm typed into the Realm field is refused by the
  // service, and the site closes again.
  site->undoManager()->redo();
  ASSERT_TRUE(WaitFor([&] { return passwords->apiErrors().isEmpty(); }, kDeadline));
  EXPECT_EQ(CurlStatus(url, "ann:pass word"), 200);
  row = int(site->activeOptions().indexOf(passwords));
  auto* realm = options->cellForRow(row)->findChild<QLineEdit*>("realmField");
  ASSERT_TRUE(realm);
  realm->setFocus();
  realm->selectAll();
  QTest::keyClick(realm, Qt::Key_Delete);
  QTest::keyClick(realm, Qt::Key_Return);
  // A new realm locks ann out, so the window asks first: the person agrees.
  QAbstractButton* agree = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
        for (QAbstractButton* button : box->buttons())
          if (button->text() == foundation::LocalizedString("option.confirm.change")) agree = button;
    return agree != nullptr;
  }, kDeadline)) << "no question before the realm changes";
  QTest::mouseClick(agree, Qt::LeftButton);
  ASSERT_TRUE(passwords->realm().isEmpty());
  ASSERT_TRUE(WaitFor([&] { return passwords->apiErrors() == QStringList{"Realm '' is too short."}; }, kDeadline));
  EXPECT_EQ(CurlStatus(url, "ann:pass word"), 401);
  EXPECT_EQ(CurlStatus(url), 401);
  EXPECT_EQ(dashboardHeadlineWith(site, "Passwords: Realm '' is too short."), "Your site needs attention");

  // Passwords off: the window no longer shows them on, and the site is open again.
  QCheckBox* on = options->cellForRow(row)->findChild<QCheckBox*>();
  ASSERT_TRUE(on);
  QTest::mouseClick(on, Qt::LeftButton, {}, QPoint(6, on->height() / 2));
  ASSERT_FALSE(passwords->enabled());
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(url) == 200; }, kDeadline));
}

TEST_F(PasswordFailClosed, ADocumentWithDamagedUsersOpensClosedToThemAndSaysWhatWasLeftOut) {
  const QString folder = root.filePath("site");
  QDir().mkpath(folder);
  QFile index(folder + "/index.html");
  ASSERT_TRUE(index.open(QIODevice::WriteOnly));
  index.write("secret\n");
  index.close();
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  url = QStringLiteral("http://127.0.0.1:%1/index.html").arg(port);

  // Written by the application's own writer, which keeps whatever the set holds: a name with a
  // tab (as older versions let a person paste) beside a good user, or on its own.
  auto write = [&](const QString& name, const QVariantMap& users) {
    VODocument document;
    document.rootFolderSet()->setPath(QUrl::fromLocalFile(folder));
    document.reachSet()->setReach(0);
    document.addActiveOptionSet("localport", {{"port", port}});
    document.addActiveOptionSet("password");
    document.passwordSet()->setRealm("Our Site");
    document.passwordSet()->setUsers(users);
    foundation::Error error;
    EXPECT_TRUE(document.writeToFile(root.filePath(name), {}, &error)) << error.text().toStdString();
    return root.filePath(name);
  };
  const QString ann = VOPasswordSet::md5HexDigest("ann:Our Site:pass word");
  const QString tabbed = VOPasswordSet::md5HexDigest("bo\tb:Our Site:pass word");
  const QString leftOut = "The document held damaged settings that were left out: bo\tb.";
  const struct {
    const char* file;
    QVariantMap users;
    int annStatus;
    QString problem;
  } cases[] = {
      {"beside-a-good-user.ostrel", {{"ann", ann}, {"bo\tb", tabbed}}, 200, "Passwords: " + leftOut},
      {"alone.ostrel", {{"bo\tb", tabbed}}, 401, "Passwords: Need at least one user."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const QString path = write(c.file, c.users);
    foundation::Error error;
    auto* site = qobject_cast<VODocument*>(controller->openDocumentWithContentsOfFile(path, true, &error));
    ASSERT_TRUE(site) << error.text().toStdString();
    ASSERT_TRUE(WaitFor([&] { return site->serving(); }, kDeadline)) << Activities(site);
    VOPasswordSet* passwords = site->passwordSet();
    EXPECT_TRUE(passwords->enabled());
    EXPECT_EQ(passwords->readErrors(), QStringList{leftOut});
    auto activity = site->activityController()->activity("activity.read", "passwordSet");
    ASSERT_TRUE(activity);
    EXPECT_TRUE(activity->state().isError());
    ASSERT_TRUE(WaitFor([&] { return passwords->apiErrors().isEmpty() == c.users.contains("ann"); }, kDeadline));
    EXPECT_EQ(CurlStatus(url), 401);
    EXPECT_EQ(CurlStatus(url, "ann:pass word"), c.annStatus);
    EXPECT_EQ(CurlStatus(url, "bo\tb:pass word"), 401);
    EXPECT_EQ(dashboardHeadlineWith(site, c.problem), "Your site needs attention");
    EXPECT_TRUE(PageText(windowOf(site)->dashboardController()->dashboardView()->page(), "problem-list").contains(leftOut));
    site->close();
    EndTurn();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = EnterOwnNetworkNamespace()) return status;
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  VOAppearanceSavvyWebView::PrepareApplication();
  QApplication application(argc, argv);
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
