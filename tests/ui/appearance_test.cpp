// Light or dark as the desktop's portal says, on a private session bus: the preference at
// start decides the first palette, a change while running switches it, and without a portal
// the application stays light.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QDBusConnection>
#include <QPalette>
#include <QProcess>
#include <QStyle>

#include "../foundation/event_loop.hpp"
#include "../session_bus.hpp"
#include "../test_paths.hpp"
#include "ui/appearance.hpp"

namespace {

// The test's own session bus with the portal stand-in on it.
class PortalBus {
 public:
  ~PortalBus() {
    portal_.closeWriteChannel();
    portal_.waitForFinished(5000);
  }
  // The portal answering `scheme`.
  bool startPortal(int scheme) {
    portal_.setProcessEnvironment(bus_.environment());
    portal_.start(QStringLiteral("/usr/bin/python3"), {QString::fromUtf8(test_paths::kUiTestDir) + "/fake_portal.py", QString::number(scheme)});
    return WaitFor([&] { return portal_.canReadLine(); }, 10000) && portal_.readLine().trimmed() == "ready";
  }
  void change(int scheme) {
    portal_.write(QStringLiteral("set %1\n").arg(scheme).toUtf8());
    (void)WaitFor([&] { return portal_.canReadLine(); }, 10000);
    portal_.readLine();
  }
  QDBusConnection connection() { return bus_.connect(QStringLiteral("appearance")); }

 private:
  SessionBus bus_;
  QProcess portal_;
};

bool LooksDark() { return QApplication::palette().color(QPalette::Window).lightness() < 100; }

TEST(AppearanceTest, FollowsThePortalsPreferenceAtStartAndWhileRunning) {
  PortalBus bus;
  ASSERT_TRUE(bus.startPortal(1));
  {
    ui::Appearance appearance(bus.connection());
    EXPECT_TRUE(appearance.isDark());
    EXPECT_TRUE(LooksDark());

    const struct {
      int scheme;
      bool dark;
    } changes[] = {{2, false}, {1, true}, {0, false}};
    for (const auto& change : changes) {
      bus.change(change.scheme);
      EXPECT_TRUE(WaitFor([&] { return appearance.isDark() == change.dark; }, 5000)) << change.scheme;
      EXPECT_EQ(LooksDark(), change.dark) << change.scheme;
    }
  }
  QApplication::setPalette(QApplication::style()->standardPalette());
}

TEST(AppearanceTest, WithoutAPortalStaysLight) {
  PortalBus bus;
  ui::Appearance appearance(bus.connection(), 200);
  EXPECT_FALSE(appearance.isDark());
  EXPECT_FALSE(LooksDark());
}

// How far the unchecked indicator of `button` stands out from the window in the dark palette:
// the largest lightness difference from the window colour within the indicator.
int IndicatorContrast(QAbstractButton& button, QStyle::SubElement indicator) {
  const QPalette dark = ui::Appearance::DarkPalette();
  button.setPalette(dark);
  button.resize(button.sizeHint());
  const QImage image = button.grab().toImage();
  QStyleOptionButton option;
  option.initFrom(&button);
  const QRect rect = button.style()->subElementRect(indicator, &option, &button).intersected(image.rect());
  int most = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      most = std::max(most, std::abs(QColor(image.pixel(x, y)).lightness() - dark.color(QPalette::Window).lightness()));
  return most;
}

TEST(AppearanceTest, CheckBoxesAndRadioButtonsShowOnTheDarkPalette) {
  PortalBus bus;
  ui::Appearance appearance(bus.connection(), 200);
  QRadioButton radio(QStringLiteral("Local network"));
  QCheckBox check(QStringLiteral("Folder"));
  // A mid grey ring on the dark window; the built-in style's own outline differs by a few shades.
  EXPECT_GE(IndicatorContrast(radio, QStyle::SE_RadioButtonIndicator), 60);
  EXPECT_GE(IndicatorContrast(check, QStyle::SE_CheckBoxIndicator), 60);
}

TEST(AppearanceTest, TextFieldsKeepTheirFrameOnTheDarkPalette) {
  PortalBus bus;
  ui::Appearance appearance(bus.connection(), 200);
  const QPalette dark = ui::Appearance::DarkPalette();
  QLineEdit field(QStringLiteral("Garden Club"));
  field.setPalette(dark);
  field.resize(200, field.sizeHint().height());
  const QImage image = field.grab().toImage();
  // The frame: the outermost rows, away from the rounded corners.
  int most = 0;
  for (int x = 10; x < image.width() - 10; ++x)
    for (int y : {0, 1, image.height() - 2, image.height() - 1})
      most = std::max(most, std::abs(QColor(image.pixel(x, y)).lightness() - dark.color(QPalette::Window).lightness()));
  EXPECT_GE(most, 40) << "the built-in style's frame differs from the dark window by a few shades";
}

}  // namespace
