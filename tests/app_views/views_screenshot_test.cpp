// Pictures of the panes as a person sees them, in a light and a dark palette, saved into
// the build tree (apptests/screenshots) for looking at; the test checks that they were made.
#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPalette>
#include <QSplitter>
#include <QStyleFactory>

#include "VOChangePasswordController.hpp"
#include "VODocument.hpp"
#include "VOLogViewController.hpp"
#include "VOOptionsViewController.hpp"
#include "VOPasswordSetSheet.hpp"
#include "ui/appearance.hpp"
#include "views_support.hpp"

namespace {

QString ScreenshotFolder() {
  const QString build = qEnvironmentVariable("OSTREL_BUILD_DIR", QCoreApplication::applicationDirPath() + "/..");
  QDir folder(build + "/apptests/screenshots");
  // mkpath also makes missing parent folders and succeeds when the folder is already there, so a
  // rerun writes over the earlier pictures.
  folder.mkpath(".");
  return folder.path();
}

TEST(ViewScreenshots, ASiteWithOptionsPasswordsAndALogInLightAndDark) {
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  // The application's own style on top (no portal here: the palettes below are set by hand).
  ui::Appearance appearance(QDBusConnection(QStringLiteral("none")), 0);
  const QPalette light = QApplication::style()->standardPalette();

  VODocument document;
  document.addActiveOptionSet("password");
  document.passwordSet()->setUsername("alice", "wonderland");
  document.passwordSet()->setUsername("bob", "builder");
  document.addActiveOptionSet("localport", {{"port", 8080}});
  document.localPortSet()->setStateErrors({"listen tcp 127.0.0.1:8080: bind: address already in use"});
  const char* paths[] = {"/", "/index.html", "/style.css", "/photos/", "/photos/beach.jpg", "/missing.html"};
  const int statuses[] = {200, 200, 304, 200, 206, 404};
  // Path and status come from the same position in the two lists, and later entries are newer: i =
  // 8 gives host/req-8, /style.css with 304, started 28 seconds ago.
  for (int i = 0; i < 36; ++i) {
    document.addLogEntry(viewtests::Entry(QString("host/req-%1").arg(i), paths[i % 6], statuses[i % 6], 36 - i));
  }

  // Declared after the document, so the window and the panes it takes over through addWidget are
  // destroyed first, while the document they point to still exists.
  QSplitter window(Qt::Horizontal);
  auto* options = new VOOptionsViewController;
  options->setDocument(&document);
  auto* right = new QSplitter(Qt::Vertical);
  auto* dashboard = new QLabel("Dashboard");
  dashboard->setAlignment(Qt::AlignCenter);
  auto* log = new VOLogViewController;
  log->setDocument(&document);
  right->addWidget(dashboard);
  right->addWidget(log);
  right->setSizes({260, 340});
  window.addWidget(options);
  window.addWidget(right);
  window.setSizes({280, 820});
  window.resize(1100, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Lets events run until all 36 entries have reached the log pane; selecting or grabbing sooner
  // could catch a list that is still short.
  ASSERT_TRUE(QTest::qWaitFor([&] { return log->searchLog().size() == 36; }, 5000));
  log->setEntrySelection({33});

  const QString folder = ScreenshotFolder();
  for (const auto& [name, palette] : {std::pair{"light", light}, std::pair{"dark", ui::Appearance::DarkPalette()}}) {
    QApplication::setPalette(palette);
    // The widgets take up the new palette through events, so these must run before the grab.
    QCoreApplication::processEvents();
    const QString file = folder + "/views-" + name + "-" + QGuiApplication::platformName() + ".png";
    ASSERT_TRUE(window.grab().save(file)) << file.toStdString();
    // A window painted in one flat colour would compress to far less than this.
    EXPECT_GT(QFileInfo(file).size(), 10000);
  }

  // The loop ended on the dark palette and it is still set, hence "dark" in this picture's name.
  VOChangePasswordController* sheet = VOPasswordSetSheet::changePassword(document.passwordSet(), &window);
  sheet->addUser();
  QCoreApplication::processEvents();
  const QString file = folder + "/password-sheet-dark-" + QGuiApplication::platformName() + ".png";
  ASSERT_TRUE(sheet->window()->grab().save(file));
  sheet->cancel();
  // The palette belongs to the whole application, so it is put back for whatever runs next in this
  // process.
  QApplication::setPalette(light);
}

}  // namespace
