// The application delegate without a display: the controllers it makes and binds, the
// windows it hands back by identifier, the error it presents when another document
// controller came first, the scripting switch of keeping awake, and actions that reach it
// through the main menu.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

#include "VOAppearanceSavvyWebView.hpp"
#include "VOAppDelegate.hpp"
#include "VODocumentController.hpp"
#include "VOMainMenu.hpp"
#include "VOPowerController.hpp"
#include "VOPreferencesWindowController.hpp"
#include "VeskActivityUI/VeskActivityWindowController.hpp"
#include "VeskOstrel/VeskOstrelNetworkController.hpp"
#include "VeskOstrel/VeskOstrelNetworkWindowController.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/user_defaults.hpp"
#include "ui/action_router.hpp"
#include "ui/panels.hpp"

namespace {

// Records presented errors instead of showing them.
class RecordingPanels : public ui::Panels {
 public:
  // The current panels are one process-wide pointer, so two recorders must not overlap: the
  // destructor of either would leave no panels set for the other.
  RecordingPanels() { ui::Panels::SetCurrent(this); }
  ~RecordingPanels() override { ui::Panels::SetCurrent(nullptr); }
  void presentError(QWidget*, const foundation::Error& error, std::function<void()> done) override {
    errors.append(error);
    // The callback may be empty. When there is one it runs at once, as if the person had closed
    // the message, so code that waits for the dismissal goes on inside the same call.
    if (done) done();
  }
  QList<foundation::Error> errors;
};

// Each test makes its delegate as a local variable, so the delegate is destroyed before the router
// it points to, and the panels are in place before it can present anything.
class AppDelegateTest : public ::testing::Test {
 protected:
  QTemporaryDir folder_;
  RecordingPanels panels_;
  ui::ActionRouter router_;
};

TEST_F(AppDelegateTest, MakesAndBindsItsControllersAndRestoresOnlyItsOwnWindows) {
  VOAppDelegate delegate(&router_, folder_.filePath("SavedState.json"));
  delegate.applicationWillFinishLaunching();
  EXPECT_TRUE(panels_.errors.isEmpty());
  EXPECT_EQ(ui::DocumentController::Shared(), delegate.documentController());
  EXPECT_EQ(delegate.documentController()->powerController(), delegate.powerController());
  EXPECT_EQ(delegate.networkWindowController()->networkController(), delegate.networkController());

  // The first three identifiers belong to windows the delegate owns. A document window's
  // identifier and an empty one must give null, so that nothing is restored for them here.
  const struct {
    QString identifier;
    QWidget* window;
  } windows[] = {
      {VeskActivityWindowControllerIdentifier, delegate.activityWindowController()->window()},
      {VeskOstrelNetworkWindowControllerIdentifier, delegate.networkWindowController()->window()},
      {"preferences", delegate.preferencesWindowController()->window()},
      {"VODocumentWindowController", nullptr},
      {"", nullptr},
  };
  for (const auto& expected : windows) {
    EXPECT_EQ(delegate.restoreWindowWithIdentifier(expected.identifier), expected.window) << expected.identifier.toStdString();
    if (expected.window) {
      // The window's object name has to be the same text as the identifier, or a name saved from
      // the window would not find it again.
      EXPECT_EQ(expected.window->objectName(), expected.identifier);
    }
  }

  // The document controller follows the network controller's host name and its expiry until
  // termination.
  const QDateTime expires = QDateTime::fromSecsSinceEpoch(1'900'000'000, Qt::UTC);
  // Emitting the controller's signals by hand stands in for a change of the network's state, so no
  // network is needed.
  emit delegate.networkController()->ostrelDomainChanged(QStringLiteral("garden.example.net"));
  emit delegate.networkController()->ostrelExpiresChanged(expires);
  EXPECT_EQ(delegate.documentController()->ostrelDomain(), "garden.example.net");
  EXPECT_EQ(delegate.documentController()->ostrelExpires(), expires);
  // The values sent after termination differ from the first ones (another host, one day later), so
  // a connection left in place would show in the last two checks.
  delegate.applicationWillTerminate();
  emit delegate.networkController()->ostrelDomainChanged(QStringLiteral("orchard.example.net"));
  emit delegate.networkController()->ostrelExpiresChanged(expires.addDays(1));
  EXPECT_EQ(delegate.documentController()->ostrelDomain(), "garden.example.net");
  EXPECT_EQ(delegate.documentController()->ostrelExpires(), expires);
}

TEST_F(AppDelegateTest, ADocumentControllerMadeEarlierIsReportedAndStartUpGoesOn) {
  // Constructed before the delegate, this controller takes the shared place first. No document is
  // opened in this test, so makeDocument can return null.
  class Earlier : public ui::DocumentController {
   public:
    ui::Document* makeDocument(const QString&, foundation::Error*) override { return nullptr; }
  } earlier;
  VOAppDelegate delegate(&router_, folder_.filePath("SavedState.json"));
  delegate.applicationWillFinishLaunching();
  ASSERT_EQ(panels_.errors.size(), 1);
  EXPECT_EQ(panels_.errors[0].domain(), "VOAppDelegate");
  EXPECT_EQ(panels_.errors[0].code(), 0);
  EXPECT_EQ(panels_.errors[0].localizedDescription(), foundation::LocalizedString("application.error.documentcontroller"));
  // The check before this one compares two lookups of one key and would hold even if the lookup
  // gave the key back. This one requires real text.
  EXPECT_NE(panels_.errors[0].localizedDescription(), "application.error.documentcontroller");
  // Every controller is made all the same.
  EXPECT_NE(delegate.preferencesWindowController(), nullptr);
  EXPECT_NE(delegate.softwareUpdater(), nullptr);
}

TEST_F(AppDelegateTest, ScriptingKeepAwakeIsTheUserDefault) {
  VOAppDelegate delegate(&router_, folder_.filePath("SavedState.json"));
  delegate.applicationWillFinishLaunching();
  auto& defaults = foundation::UserDefaults::Standard();
  // Going from false to true and back makes both directions a real change, whatever value was
  // stored before.
  for (bool keepAwake : {false, true, false}) {
    // Qt accepts an undeclared name here as a dynamic property and reads it back unchanged, so the
    // check of the user default is the one that proves the property is connected.
    delegate.setProperty("scriptingKeepAwake", keepAwake);
    EXPECT_EQ(defaults.boolForKey(VOPowerController::kKeepAwakeKey), keepAwake);
    EXPECT_EQ(delegate.property("scriptingKeepAwake").toBool(), keepAwake);
  }
  // The standard defaults are shared by the whole process, so the key is removed for the tests
  // that follow.
  defaults.removeObject(VOPowerController::kKeepAwakeKey);
}

TEST_F(AppDelegateTest, MenuItemsReachTheDelegateAndOpenNothingForOtherURLs) {
  VOAppDelegate delegate(&router_, folder_.filePath("SavedState.json"));
  delegate.applicationWillFinishLaunching();
  QList<QUrl> opened;
  // Replaces the opening of links, so the support mail is recorded and no mail program starts.
  // Returning true reports success to the delegate.
  delegate.setURLOpener([&](const QUrl& url) {
    opened.append(url);
    return true;
  });

  QAction* support = router_.action(QStringLiteral("requestSupport"));
  ASSERT_NE(support, nullptr);
  // Validation sets the enabled state from whether a target answers the action, so it has to come
  // before the check.
  router_.validate(support);
  EXPECT_TRUE(support->isEnabled());
  support->trigger();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].scheme(), "mailto");
  EXPECT_TRUE(opened[0].query().contains("subject="));

  QAction* network = router_.action(QStringLiteral("showNetwork"));
  network->trigger();
  EXPECT_TRUE(delegate.networkWindowController()->window()->isVisible());
  delegate.networkWindowController()->window()->hide();

  // Without a document window the window's own actions have no target.
  QAction* toggleLog = router_.action(QStringLiteral("toggleLogPanel"));
  router_.validate(toggleLog);
  EXPECT_FALSE(toggleLog->isEnabled());

  // Something that is neither a folder nor a document here is refused and opens nothing.
  delegate.openURLs({QUrl(QStringLiteral("https://example.net/site")), QUrl::fromLocalFile(folder_.filePath("missing"))});
  EXPECT_EQ(panels_.errors.size(), 2);
  EXPECT_TRUE(delegate.documentController()->documents().isEmpty());

  // File, Edit, Options, View, Window, Help; the log columns filled once.
  QStringList titles;
  // Object names are compared because they do not change with the language, as titles do.
  for (QMenu* menu : delegate.mainMenu()->menus()) titles.append(menu->objectName());
  EXPECT_EQ(titles, QStringList({"menu.file", "menu.edit", "menu.options", "menu.view", "menu.window", "menu.help"}));
  EXPECT_FALSE(delegate.mainMenu()->logColumnsMenu()->actions().isEmpty());
}

}  // namespace

// The environment is set before the application object exists, since Qt reads the platform name
// while constructing it. The temporary home is declared first and so is removed last, after the
// application has gone.
int main(int argc, char** argv) {
  // A platform chosen by the caller is kept; only an unset or empty one becomes offscreen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  // No login manager here: keeping awake fails quietly instead of reaching the host's.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home.path() + "/no-system-bus").toUtf8());
  // Chromium refuses to start as root with its sandbox on.
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  VOAppearanceSavvyWebView::PrepareApplication();
  QApplication::setOrganizationName(QStringLiteral("vesk"));
  QApplication::setApplicationName(QStringLiteral("app_delegate_test"));
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
