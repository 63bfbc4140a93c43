// main of the interface tests: a QApplication on the offscreen platform, with the user's
// folders in a temporary place, then GoogleTest. Started with a child mode as its first
// argument, it plays another process of the same application instead (see ChildMain).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

int ChildMain(const QStringList& arguments);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const bool child = argc > 1 && QByteArray(argv[1]).startsWith("--child-");
  std::unique_ptr<QTemporaryDir> home;
  if (!child) {
    home = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", (home->path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home->path() + "/data").toUtf8());
  }
  QApplication application(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("vesk"));
  QApplication::setApplicationName(QStringLiteral("ui_test"));
  if (child) return ChildMain(QApplication::arguments().mid(1));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
