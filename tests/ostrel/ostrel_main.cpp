// main of the domain-reach tests: user defaults in a folder of this run, the stand-in client's
// task service ahead of the system's, a QApplication on the main thread, then GoogleTest.
#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "ostrel_support.hpp"

int main(int argc, char** argv) {
  QTemporaryDir settings;
  qputenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit());
  // Test discovery runs without the test's environment: no display, no window.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("OstrelTests"));
  QCoreApplication::setApplicationName(QStringLiteral("ostrel-test-%1").arg(QCoreApplication::applicationPid()));
  testing::InitGoogleTest(&argc, argv);
  UseStandInServices();
  return RUN_ALL_TESTS();
}
