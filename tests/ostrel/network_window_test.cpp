// The network window on a real display (Xvfb when the test runs under xvfb-run): what it
// shows of its controller, its buttons, and screenshots saved in build/tests/screenshots.
#include "VeskOstrel/VeskOstrelNetworkWindowController.hpp"
#include "foundation/moment_text.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTest>

#include "ostrel_support.hpp"

namespace {

// The limit for conditions that must come true; the much shorter waits on a constant false are
// pauses in which nothing may happen.
constexpr int kDeadline = 10000;

// Five [IP] lines give four rows, because 2001:DB8::20 and 2001:db8::20 are the same address.
// "Domain granted" comes last, so a test that sees it knows that the lines before it have been
// applied. Each test puts its own time in place of {expires}.
const QString kMock = QStringLiteral(
    "[STATUS] Verifying remote access\n"
    "[IP]IPv4|192.168.1.20|Private address and not publicly accessible.|0|private\n"
    "[IP]IPv6|fd00:1234::20|Unique Local Address (ULA) and not publicly accessible.|0|private\n"
    "[IP]IPv4|203.0.113.7|Unverified potentially accessible address. Provided by local Network Address "
    "Translation (NAT) or Universal Plug and Play (UPnP) device.|0|unverified\n"
    "[IP]IPv6|2001:DB8::20|Unverified potentially accessible address.|0|unverified\n"
    "[IP]IPv6|2001:db8::20|Verified public address.|1|verified\n"
    "[MSG] Welcome back. <a href=\"https://example.invalid\">Not a link</a>\n"
    "[DOMAIN] c-5f3a.ostrel.test\n"
    "[EXPIRES]{expires}\n"
    "[STATUS] Domain granted\n");

template <typename T>
T* Child(QWidget* window, const char* name) {
  // A missing child is reported with EXPECT and returned as null, since the ASSERT macros can only
  // be used in functions that return void.
  T* found = window->findChild<T*>(QLatin1String(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Saves what the display shows of the window (the widget's own rendering without a display).
void SaveScreenshot(QWidget* window, const QString& name) {
  QDir directory(BuildDirectory() + QStringLiteral("/tests/screenshots"));
  // Creates the directory and its missing parents; saving a pixmap does not create them.
  directory.mkpath(QStringLiteral("."));
  // Under X11 the pixels are read back from the screen, so the window must be exposed and painted
  // before this is called.
  QPixmap shot = QGuiApplication::platformName() == QLatin1String("xcb")
                     ? window->screen()->grabWindow(window->winId())
                     : window->grab();
  EXPECT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(directory.filePath(name))) << name.toStdString();
}

// Gives each test a fresh controller and a window that is already on the display. The window gets
// its controller before it is shown, and a failed wait in SetUp() keeps the test body from
// running.
class NetworkWindow : public testing::Test {
 protected:
  void SetUp() override {
    windowController.setNetworkController(&network);
    windowController.showWindow();
    window = windowController.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  }
  // Declared before the window controller that keeps a pointer to it, so it is destroyed after it.
  VeskOstrelNetworkController network;
  VeskOstrelNetworkWindowController windowController;
  QWidget* window = nullptr;
};

TEST_F(NetworkWindow, ShowsTheMockLinesAsPlainText) {
  RemoveMockLines();
  EXPECT_FALSE(Child<QPushButton>(window, "mockButton")->isVisible()) << "no test lines, no button";
  windowController.mockNetwork();
  WaitFor([] { return false; }, 20);
  EXPECT_EQ(Child<QTableView>(window, "interfacesTable")->model()->rowCount(), 0);

  const QDateTime expires = QDateTime::currentDateTimeUtc().addDays(30);
  // replace() changes the string it is called on, so it works on a copy of the constant.
  SetMockLines(QString(kMock).replace(QStringLiteral("{expires}"), QString::number(expires.toSecsSinceEpoch())));
  auto* mock = Child<QPushButton>(window, "mockButton");
  // Checked right after the lines are set, with no wait in between: the button's visibility has to
  // follow the default at once.
  ASSERT_TRUE(mock->isVisible());
  QTest::mouseClick(mock, Qt::LeftButton);
  auto* status = Child<QLabel>(window, "statusLabel");
  ASSERT_TRUE(WaitFor([&] { return status->text() == "Domain granted"; }, kDeadline));

  EXPECT_EQ(window->objectName(), VeskOstrelNetworkWindowControllerIdentifier);
  EXPECT_TRUE(window->isWindow());
  EXPECT_EQ(Child<QLabel>(window, "domainLabel")->text(), "c-5f3a.ostrel.test");
  auto* message = Child<QLabel>(window, "messageLabel");
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  EXPECT_TRUE(message->text().contains("<a href=")) << "shown as written, never as a link";
  // The application's one form of a moment, as the log and the activity window show it.
  EXPECT_EQ(Child<QLabel>(window, "expiresLabel")->text(),
            foundation::MomentText(QDateTime::fromSecsSinceEpoch(expires.toSecsSinceEpoch(), Qt::UTC)));
  QAbstractItemModel* table = Child<QTableView>(window, "interfacesTable")->model();
  // The later spelling of the repeated address takes over the existing row, the last one, and
  // brings its verified mark along, which the third column shows as "Yes".
  ASSERT_EQ(table->rowCount(), 4);
  EXPECT_EQ(table->index(3, 0).data().toString(), "2001:db8::20");
  EXPECT_EQ(table->index(3, 2).data().toString(), "Yes");
  EXPECT_TRUE(Child<QPushButton>(window, "refreshButton")->isEnabled());
  EXPECT_FALSE(Child<QProgressBar>(window, "refreshProgress")->isVisible());
  window->resize(760, 440);
  // Gives the new size time to be laid out and painted before the screenshot is taken.
  QTest::qWait(50);
  SaveScreenshot(window, QStringLiteral("network-window-filled.png"));
  RemoveMockLines();
}

TEST_F(NetworkWindow, RefreshIsDisabledWhileARunIsListed) {
  StandInScript script(QStringLiteral(
      "[IP]IPv4|192.168.1.20|Private address and not publicly accessible.|0|private\n"
      "[STATUS] Verifying and requesting domain\u2026\n@wait\n---\n[STATUS] Second run\n"));
  auto* refresh = Child<QPushButton>(window, "refreshButton");
  ASSERT_TRUE(refresh->isEnabled());
  QTest::mouseClick(refresh, Qt::LeftButton);
  auto* status = Child<QLabel>(window, "statusLabel");
  ASSERT_TRUE(WaitFor([&] { return status->text().startsWith("Verifying and requesting"); }, kDeadline));
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_TRUE(Child<QProgressBar>(window, "refreshProgress")->isVisible());
  EXPECT_NE(Child<QLabel>(window, "refreshedLabel")->text(), QStringLiteral("\u2014"));
  // Calls the action directly, past the disabled button, so the refusal must come from the code
  // behind it.
  windowController.refresh();
  WaitFor([] { return false; }, 100);
  EXPECT_EQ(script.Runs(), 1) << "the action does nothing while the client runs";
  window->resize(760, 440);
  QTest::qWait(50);
  SaveScreenshot(window, QStringLiteral("network-window-refreshing.png"));

  // value(0) gives a default-constructed element if the list is empty, where an index would be out
  // of bounds.
  network.clientController()->terminateTask(network.clientController()->tasks().value(0));
  ASSERT_TRUE(WaitFor([&] { return refresh->isEnabled(); }, kDeadline));
  QTest::mouseClick(refresh, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return status->text() == "Second run"; }, kDeadline));
  // The first run left one row and the second section has no [IP] line, so the table is empty only
  // if the new run cleared it.
  EXPECT_EQ(Child<QTableView>(window, "interfacesTable")->model()->rowCount(), 0) << "a new run clears the addresses";
}

// Presses `key` on the control that has the keyboard, as the keyboard delivers it.
void Press(QWidget* window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  // The focus widget is that of the whole application and may be null or belong to another window;
  // the key then goes to the window itself.
  QWidget* focus = QApplication::focusWidget();
  QTest::keyClick(focus && focus->window() == window ? focus : window, Qt::Key(key), modifiers);
}

TEST_F(NetworkWindow, TabWalksEveryControlOutOfTheAddressesAndTheKeysRefresh) {
  // An expiry of 0 schedules nothing, so no refresh starts by itself and upsets the count of runs
  // below.
  SetMockLines(QString(kMock).replace(QStringLiteral("{expires}"), QStringLiteral("0")));
  windowController.mockNetwork();
  auto* table = Child<QTableView>(window, "interfacesTable");
  ASSERT_TRUE(WaitFor([&] { return table->model()->rowCount() == 4; }, kDeadline));
  // Without an active window QApplication::focusWidget() is null, and the walk below could not be
  // followed.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));

  // Tab and Shift+Tab leave the table after one stop, and go round every control.
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Tab, Qt::NoModifier}, {Qt::Key_Backtab, Qt::ShiftModifier}}) {
    // Both directions start from the table, so the first key press tests that a single Tab or
    // Shift+Tab leaves it instead of moving between cells.
    table->setFocus(Qt::OtherFocusReason);
    QList<QWidget*> visited;
    // Eight presses must be enough to visit the three buttons and come back to the table.
    for (int i = 0; i < 8; ++i) {
      Press(window, key, modifiers);
      visited.append(QApplication::focusWidget());
    }
    EXPECT_NE(visited.first(), table) << "the key moves within the table";
    for (const char* name : {"refreshButton", "termsButton", "mockButton"})
      EXPECT_TRUE(visited.contains(window->findChild<QWidget*>(name))) << name << " is not reached by " << key;
    EXPECT_TRUE(visited.contains(table)) << "the walk comes round to the table";
  }

  // Alt+R, F5 and Ctrl+R each start a run, as the button does; the address column keeps
  // room for the longest address whatever the runs bring.
  StandInScript script(QStringLiteral("[STATUS] Run 1\n@wait\n---\n[STATUS] Run 2\n@wait\n---\n[STATUS] Run 3\n@wait\n"));
  auto* refresh = Child<QPushButton>(window, "refreshButton");
  auto* status = Child<QLabel>(window, "statusLabel");
  const struct {
    int key;
    Qt::KeyboardModifiers modifiers;
  } keys[] = {{Qt::Key_R, Qt::AltModifier}, {Qt::Key_F5, Qt::NoModifier}, {Qt::Key_R, Qt::ControlModifier}};
  int run = 0;
  for (const auto& pressed : keys) {
    ++run;
    // The previous run was only told to end. While it is still listed a refresh does nothing, and
    // the key would be lost.
    ASSERT_TRUE(WaitFor([&] { return refresh->isEnabled(); }, kDeadline));
    // The keys have to work from inside the table too, which is the first to receive them here.
    table->setFocus(Qt::OtherFocusReason);
    Press(window, pressed.key, pressed.modifiers);
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Run %1").arg(run); }, kDeadline))
        << "key " << run << " started no run: " << status->text().toStdString();
    network.clientController()->terminateTask(network.clientController()->tasks().value(0));
  }
  EXPECT_EQ(script.Runs(), 3);
  RemoveMockLines();
}

TEST_F(NetworkWindow, TheAddressColumnIsAsWideAsTheLongestAddress) {
  auto* table = Child<QTableView>(window, "interfacesTable");
  const int address = 0;  // the table's first column
  // Addresses arrive one by one and change in place, as a run reports them.
  StandInScript script(QStringLiteral(
      "[IP]IPv4|10.0.0.1|Private address.|0|private\n"
      "[IP]IPv6|2001:db8:1234:5678:9abc:def0:1234:5678|Unverified potentially accessible address.|0|unverified\n"
      "[STATUS] Done\n"));
  window->resize(520, 380);
  QTest::mouseClick(Child<QPushButton>(window, "refreshButton"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Child<QLabel>(window, "statusLabel")->text() == "Done"; }, kDeadline));
  ASSERT_EQ(table->model()->rowCount(), 2);
  // The column holds the whole address beside its status light.
  const QModelIndex longest = table->model()->index(1, address);
  const int needed = table->fontMetrics().horizontalAdvance(longest.data().toString()) + 14;  // the light is 14 pixels wide
  // The width may follow the new text a little later, so it is waited for. It must exceed the text
  // and the light together, which leaves some room between them.
  ASSERT_TRUE(WaitFor([&] { return table->horizontalHeader()->sectionSize(address) > needed; }, kDeadline))
      << table->horizontalHeader()->sectionSize(address) << " <= " << needed;
}

TEST_F(NetworkWindow, TheTermsLinkTakesTheLinkColourOfThePaletteInUse) {
  // A palette that changes while the window is open (the desktop turns dark) is followed.
  const QPalette light = QApplication::palette();
  QPalette dark = light;
  dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
  dark.setColor(QPalette::Link, QColor(0x6c, 0xa8, 0xff));
  auto* terms = Child<QPushButton>(window, "termsButton");
  // Dark comes first and light second, so the colour has to change both ways; a colour taken over
  // once would fail one of the passes.
  for (const QPalette& palette : {dark, light}) {
    QApplication::setPalette(palette);
    QCoreApplication::processEvents();
    EXPECT_EQ(terms->palette().color(QPalette::Active, QPalette::ButtonText), palette.color(QPalette::Active, QPalette::Link));
    EXPECT_TRUE(terms->styleSheet().isEmpty() || !terms->styleSheet().contains("color"))
        << "a style sheet's colour would not follow the palette";
  }
  // The palette belongs to the application, not to the fixture, and would stay in force for the
  // tests that follow.
  QApplication::setPalette(light);
}

// Records the addresses handed to the desktop instead of opening them.
class Opened : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // QDesktopServices calls this by the name given to setUrlHandler(), so it must be a slot that
  // takes one QUrl.
  void open(const QUrl& url) { urls.append(url); }
};

TEST_F(NetworkWindow, TheTermsOpenOnlyAsAnHttpsPage) {
  Opened opened;
  const QStringList schemes = {"https", "http", "file", "javascript", "ftp"};
  // The refused schemes get a handler as well. An address opened by mistake is then recorded here
  // instead of being handed to the desktop.
  for (const QString& scheme : schemes) QDesktopServices::setUrlHandler(scheme, &opened, "open");
  EXPECT_EQ(network.termsURL().scheme(), "https") << "read from the library's Info.json";
  struct Case {
    QString url;
    bool opens;
  };
  const Case cases[] = {
      {network.termsURL().toString(), true},
      {"https://terms.ostrel.test/terms?lang=en", true},
      {"http://terms.ostrel.test/terms", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://terms.ostrel.test/", false},
      {"https:///no-host", false},
      {"", false},
  };
  auto* terms = Child<QPushButton>(window, "termsButton");
  for (const auto& c : cases) {
    // Emptied for each case, so that the count below belongs to this click alone.
    opened.urls.clear();
    network.setTermsURL(QUrl(c.url));
    QTest::mouseClick(terms, Qt::LeftButton);
    EXPECT_EQ(opened.urls.size(), c.opens ? 1 : 0) << c.url.toStdString();
    if (c.opens && !opened.urls.isEmpty()) {
      EXPECT_EQ(opened.urls[0], QUrl(c.url));
    }
  }
  // The handler object is local to this test, so the registrations are removed before it is
  // destroyed.
  for (const QString& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
}

}  // namespace

#include "network_window_test.moc"
