// The window tests run on the main thread of a QApplication, with user defaults and
// application data in folders of their own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <unistd.h>

#include "VOAppearanceSavvyWebView.hpp"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  // The dashboard pane's web engine refuses its renderer sandbox as root, which test
  // machines often are.
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  VOAppearanceSavvyWebView::PrepareApplication();
  QApplication::setOrganizationName(QStringLiteral("vesk"));
  QApplication::setApplicationName(QStringLiteral("document_window_test"));
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
