// The preferences window with a real power controller (against a login manager of the
// test's own): `keepAwakeActive` and the window follow the controller's `active` through
// the binding only, and the check box and the user default "keep-awake" follow each other.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "../app_power/login_manager.hpp"
#include "../test_paths.hpp"
#include "VOPowerClient.hpp"
#include "VOPowerController.hpp"
#include "VOPreferencesWindowController.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/user_defaults.hpp"

// A site that serves or not.
class Site : public QObject, public VOPowerClient {
  Q_OBJECT
  Q_INTERFACES(VOPowerClient)
  Q_PROPERTY(bool preventSleep READ preventSleep NOTIFY preventSleepChanged)

 public:
  bool preventSleep() const override { return serving_; }
  void setServing(bool serving) {
    if (serving == serving_) return;
    serving_ = serving;
    emit preventSleepChanged(serving);
  }

 signals:
  void preventSleepChanged(bool preventSleep);

 private:
  bool serving_ = false;
};

namespace {

using foundation::LocalizedString;
using foundation::UserDefaults;

class PreferencesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { UserDefaults::Standard().removeObject(VOPowerController::kKeepAwakeKey); }

  static QLabel* StatusLabel(QWidget* window) { return window->findChild<QLabel*>("keepAwakeStatusLabel"); }
  static QCheckBox* CheckBox(QWidget* window) { return window->findChild<QCheckBox*>("keepAwakeCheckBox"); }
};

TEST_F(PreferencesWindowTest, KeepAwakeActiveFollowsThePowerControllerWhileBound) {
  LoginManager manager;
  auto power = std::make_unique<VOPowerController>();
  Site site;
  power->addClient(&site);

  VOPreferencesWindowController preferences;
  QSignalSpy changes(&preferences, &VOPreferencesWindowController::keepAwakeActiveChanged);
  QWidget* window = preferences.window();
  EXPECT_EQ(window->objectName(), "preferences");
  EXPECT_EQ(window->windowTitle(), LocalizedString("preferences.title"));
  EXPECT_FALSE(preferences.keepAwakeActive());
  EXPECT_EQ(StatusLabel(window)->text(), LocalizedString("preferences.keepawake.inactive"));

  // Not bound yet: the controller's state does not reach the window.
  site.setServing(true);
  ASSERT_TRUE(WaitFor([&] { return power->active(); }, 10000));
  EXPECT_FALSE(preferences.keepAwakeActive());

  // Binding takes the value at once, then every change, each once.
  preferences.bindKeepAwakeActive(power.get());
  EXPECT_TRUE(preferences.keepAwakeActive());
  EXPECT_EQ(StatusLabel(window)->text(), LocalizedString("preferences.keepawake.active"));
  preferences.showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const QString screenshots = QString::fromUtf8(test_paths::kScreenshots);
  QDir().mkpath(screenshots);
  EXPECT_TRUE(window->grab().save(screenshots + "/preferences-window.png"));

  site.setServing(false);
  EXPECT_FALSE(power->active());
  EXPECT_FALSE(preferences.keepAwakeActive());
  EXPECT_EQ(StatusLabel(window)->text(), LocalizedString("preferences.keepawake.inactive"));
  site.setServing(true);
  ASSERT_TRUE(WaitFor([&] { return preferences.keepAwakeActive(); }, 10000));
  EXPECT_EQ(changes.size(), 3);

  // Unbound, the last value stays; a destroyed controller ends a binding too.
  preferences.unbindKeepAwakeActive();
  site.setServing(false);
  EXPECT_FALSE(power->active());
  EXPECT_TRUE(preferences.keepAwakeActive());
  preferences.bindKeepAwakeActive(power.get());
  EXPECT_FALSE(preferences.keepAwakeActive());
  power.reset();
  site.setServing(true);
  EndTurn();
  EXPECT_FALSE(preferences.keepAwakeActive());
  EXPECT_EQ(changes.size(), 4);
}

TEST_F(PreferencesWindowTest, AFailureToKeepAwakeShowsWhyAndTheNextTryClearsIt) {
  // The login manager refuses the first call; with no login manager at all, the bus says so.
  for (const bool withManager : {true, false}) {
    SCOPED_TRACE(withManager ? "a login manager that refuses" : "no login manager");
    std::unique_ptr<LoginManager> manager;
    if (withManager) {
      manager = std::make_unique<LoginManager>(1);
    } else {
      qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    }
    VOPowerController power;
    Site site;
    power.addClient(&site);
    VOPreferencesWindowController preferences;
    preferences.bindKeepAwakeActive(&power);
    preferences.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preferences.window()));
    EXPECT_TRUE(CheckBox(preferences.window())->isChecked());

    site.setServing(true);
    ASSERT_TRUE(WaitFor([&] { return !power.failure().isEmpty(); }, 10000));
    EXPECT_FALSE(power.active());
    const QString shown = StatusLabel(preferences.window())->text();
    EXPECT_NE(shown, LocalizedString("preferences.keepawake.inactive")) << "the reason, not only the state";
    EXPECT_EQ(shown, power.failure());
    EXPECT_TRUE(shown.startsWith(LocalizedString("power.keepawake.failed").section("%@", 0, 0))) << shown.toStdString();
    if (withManager) {
      EXPECT_TRUE(shown.contains("Refused by the test")) << "the login manager's own words: " << shown.toStdString();
      const QString screenshots = QString::fromUtf8(test_paths::kScreenshots);
      QDir().mkpath(screenshots);
      EXPECT_TRUE(preferences.window()->grab().save(screenshots + "/preferences-window-keepawake-failed.png"));
      // The next evaluation tries again; the refusal was for the first call only.
      site.setServing(false);
      EXPECT_TRUE(power.failure().isEmpty()) << "no longer needed, nothing failed";
      site.setServing(true);
      ASSERT_TRUE(WaitFor([&] { return power.active(); }, 10000));
      EXPECT_TRUE(power.failure().isEmpty());
      EXPECT_EQ(StatusLabel(preferences.window())->text(), LocalizedString("preferences.keepawake.active"));
    }
  }
}

TEST_F(PreferencesWindowTest, TheCheckBoxAndTheUserDefaultFollowEachOther) {
  LoginManager manager;
  VOPowerController power;
  Site site;
  power.addClient(&site);
  site.setServing(true);
  VOPreferencesWindowController preferences;
  preferences.bindKeepAwakeActive(&power);
  preferences.showWindow();
  QCheckBox* checkBox = CheckBox(preferences.window());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(preferences.window()));
  EXPECT_EQ(checkBox->text(), LocalizedString("preferences.keepawake"));
  EXPECT_TRUE(checkBox->isChecked());  // the power controller's registered YES
  EXPECT_FALSE(UserDefaults::Standard().hasStoredValue(VOPowerController::kKeepAwakeKey));
  ASSERT_TRUE(WaitFor([&] { return preferences.keepAwakeActive(); }, 10000));

  // The person turns it off: the default is stored, and the computer may sleep again.
  QTest::mouseClick(checkBox, Qt::LeftButton);
  EXPECT_FALSE(checkBox->isChecked());
  EXPECT_TRUE(UserDefaults::Standard().hasStoredValue(VOPowerController::kKeepAwakeKey));
  EXPECT_FALSE(UserDefaults::Standard().boolForKey(VOPowerController::kKeepAwakeKey));
  EXPECT_FALSE(power.active());
  EXPECT_FALSE(preferences.keepAwakeActive());

  // Something else (a script) changes the default: the box follows and writes nothing back.
  QSignalSpy writes(&UserDefaults::Standard(), &UserDefaults::valueChanged);
  UserDefaults::Standard().setObject(VOPowerController::kKeepAwakeKey, true);
  EXPECT_TRUE(checkBox->isChecked());
  EXPECT_EQ(writes.size(), 1);
  ASSERT_TRUE(WaitFor([&] { return preferences.keepAwakeActive(); }, 10000));

  // A stored value that is no flag counts as the power controller reads it: not YES.
  UserDefaults::Standard().setObject(VOPowerController::kKeepAwakeKey, QStringLiteral("yes"));
  EXPECT_EQ(checkBox->isChecked(), UserDefaults::Standard().boolForKey(VOPowerController::kKeepAwakeKey));
  UserDefaults::Standard().removeObject(VOPowerController::kKeepAwakeKey);
  EXPECT_TRUE(checkBox->isChecked());
}

}  // namespace

int main(int argc, char** argv) {
  // The user defaults live in a folder of this run.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  // Test discovery runs without the test's environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QCoreApplication::setOrganizationName("vesk");
  QCoreApplication::setApplicationName("preferences_window_test");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "preferences_window_test.moc"
