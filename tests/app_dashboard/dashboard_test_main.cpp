// main of the dashboard tests: user defaults in a folder of this run, a QApplication with
// the web engine's needs, then GoogleTest.
#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

#include "VOAppearanceSavvyWebView.hpp"
#include "dashboard_support.hpp"

QStringList& LoggedMessages() {
  static QStringList messages;
  return messages;
}

namespace {

void KeepMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
  LoggedMessages().append(message);
  fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir settings;
  qputenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit());
  // Test discovery and runs without a display get the offscreen platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // The web engine's renderer sandbox refuses to run as root, which test machines often are.
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  VOAppearanceSavvyWebView::PrepareApplication();
  QApplication application(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("OstrelTests"));
  QCoreApplication::setApplicationName(QStringLiteral("dashboard-test-%1").arg(QCoreApplication::applicationPid()));
  qInstallMessageHandler(KeepMessage);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
