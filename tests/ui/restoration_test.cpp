// Restoration: quit with two documents and an application window open, start again, and
// everything is back where it was; an identifier nobody knows restores nothing; a session
// that ended without saving its state restores nothing.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QPointer>

#include "text_document.hpp"
#include "ui/restoration.hpp"

namespace {

// Each test gets its own fixture, so state saved by one test cannot be found by the next. home_
// points the data folder at a temporary directory before a controller exists, and panels_ answers
// questions at once, so no dialog blocks a test. The controllers are locals of the test bodies and
// so are destroyed before these members.
class RestorationTest : public ::testing::Test {
 protected:
  QString path(const QString& name) const { return folder_.path() + u'/' + name; }

  DataHome home_;
  QTemporaryDir folder_;
  ScriptedPanels panels_;
};

// An application window with an identifier and a splitter of its own.
std::unique_ptr<QWidget> MakeActivityWindow() {
  auto window = std::make_unique<QWidget>();
  // restore() hands this object name to its callback as the window's identifier, so the name has
  // to be the same in both sessions.
  window->setObjectName(QStringLiteral("activity"));
  auto* split = new QSplitter(window.get());
  split->setObjectName(QStringLiteral("columns"));
  split->addWidget(new QLabel(QStringLiteral("one")));
  split->addWidget(new QLabel(QStringLiteral("two")));
  window->resize(300, 200);
  return window;
}

TEST_F(RestorationTest, DocumentsAndWindowsComeBackWhereTheyWere) {
  WriteAll(path("a.txt"), "first site");
  WriteAll(path("b.txt"), "second site");
  const QList<QRect> geometries{QRect(40, 50, 420, 310), QRect(300, 120, 380, 260)};
  // Filled with the sizes read back after setSizes, not the requested ones, because QSplitter
  // scales a request to the room it has. The first window asks for 50 and 300, the second for 150
  // and 200, both 350 in sum, while the windows are 420 and 380 wide.
  QList<QList<int>> splits;
  QRect activityGeometry(500, 60, 260, 180);
  {
    TextController controller;
    controller.setAutosavingDelay(0);
    TextDocument* a = controller.open(path("a.txt"));
    TextDocument* b = controller.open(path("b.txt"));
    TextDocument* untitled = controller.untitled();
    untitled->setText(QStringLiteral("not saved yet"));
    int i = 0;
    for (TextDocument* document : {a, b}) {
      QWidget* window = document->windowForSheet();
      window->setGeometry(geometries[i]);
      document->windowController()->splitter()->setSizes({50 + 100 * i, 300 - 100 * i});
      document->windowController()->setNote(QStringLiteral("note %1").arg(i));
      splits.append(document->windowController()->splitter()->sizes());
      ++i;
    }
    auto activity = MakeActivityWindow();
    activity->setGeometry(activityGeometry);
    activity->show();
    auto unknown = MakeActivityWindow();
    unknown->setObjectName(QStringLiteral("from an older version"));
    unknown->show();

    bool proceed = false;
    // proceed is read right after this call with no event loop between, so the review has to
    // answer before it returns.
    controller.reviewDocumentsBeforeQuitting([&](bool result) { proceed = result; });
    ASSERT_TRUE(proceed);
    EXPECT_TRUE(panels_.asked.isEmpty());  // untitled documents are kept, not asked about
    ui::Restoration restoration;
    restoration.addRestorableWindow(activity.get());
    restoration.addRestorableWindow(unknown.get());
    // Saved inside the block, while the documents and windows it describes still exist.
    ASSERT_TRUE(restoration.save(&controller));
  }  // the session ends: every window and document is gone

  TextController controller;
  // A fresh window, 300 by 200 and not yet shown, so the position and visibility checked below
  // have to come from restore().
  auto activity = MakeActivityWindow();
  QStringList identifiers;
  ui::Restoration restoration;
  // A null answer for the unknown identifier only passes over that window: restore() still returns
  // true.
  ASSERT_TRUE(restoration.restore(&controller, [&](const QString& identifier) -> QWidget* {
    identifiers.append(identifier);
    return identifier == "activity" ? activity.get() : nullptr;
  }));
  // Sorted because the test does not depend on the order in which the identifiers are asked for.
  identifiers.sort();
  EXPECT_EQ(identifiers, (QStringList{"activity", "from an older version"}));

  ASSERT_EQ(controller.documents().size(), 3);
  for (int i = 0; i < 2; ++i) {
    // Documents are expected in the order they were opened, which lets i index geometries and
    // splits as well.
    auto* document = static_cast<TextDocument*>(controller.documents()[i]);
    EXPECT_EQ(document->fileName(), path(i == 0 ? "a.txt" : "b.txt"));
    QWidget* window = document->windowForSheet();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->geometry(), geometries[i]);
    EXPECT_EQ(document->windowController()->splitter()->sizes(), splits[i]);
    EXPECT_EQ(document->windowController()->note(), QStringLiteral("note %1").arg(i));
  }
  auto* untitled = static_cast<TextDocument*>(controller.documents()[2]);
  EXPECT_EQ(untitled->text(), "not saved yet");
  EXPECT_TRUE(untitled->isDocumentEdited());
  EXPECT_TRUE(activity->isVisible());
  EXPECT_EQ(activity->geometry(), activityGeometry);
  // Restored documents own their autosave files: nothing to offer as recovered.
  EXPECT_TRUE(controller.orphanedAutosaveFiles().isEmpty());

  // The state is used once: the next start (after a crash, say) restores nothing.
  EXPECT_FALSE(QFileInfo::exists(ui::Restoration::DefaultPath()));
  TextController later;
  EXPECT_FALSE(ui::Restoration().restore(&later, {}));
  EXPECT_TRUE(later.documents().isEmpty());
}

// Every open document comes back, also one that was opened and never changed: one edited
// untitled, one unchanged between them, in their order, each with its window where it was.
TEST_F(RestorationTest, AnUntitledDocumentThatNeverChangedComesBackUnchanged) {
  // Three different rectangles, so windows swapped between documents would show.
  const QList<QRect> geometries{QRect(30, 40, 400, 300), QRect(320, 90, 360, 280), QRect(60, 200, 380, 250)};
  {
    TextController controller;
    controller.setAutosavingDelay(0);
    TextDocument* edited = controller.untitled();
    edited->setText(QStringLiteral("typed"));
    TextDocument* unchanged = controller.untitled();
    TextDocument* later = controller.untitled();
    later->setText(QStringLiteral("typed later"));
    int i = 0;
    for (TextDocument* document : {edited, unchanged, later}) document->windowForSheet()->setGeometry(geometries[i++]);
    // Checks the starting point: setText was not called on this document, so there is no edit to
    // bring back.
    EXPECT_FALSE(unchanged->isDocumentEdited());
    bool proceed = false;
    controller.reviewDocumentsBeforeQuitting([&](bool result) { proceed = result; });
    ASSERT_TRUE(proceed);
    ASSERT_TRUE(ui::Restoration().save(&controller));
  }
  TextController controller;
  ASSERT_TRUE(ui::Restoration().restore(&controller, {}));
  ASSERT_EQ(controller.documents().size(), 3);
  const QStringList texts{"typed", "", "typed later"};
  for (int i = 0; i < 3; ++i) {
    auto* document = static_cast<TextDocument*>(controller.documents()[i]);
    EXPECT_TRUE(document->fileName().isEmpty());
    EXPECT_EQ(document->text(), texts[i]);
    // Only the middle document, index 1, was never typed into; the other two must come back still
    // marked as edited.
    EXPECT_EQ(document->isDocumentEdited(), i != 1);
    QWidget* window = document->windowForSheet();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->geometry(), geometries[i]);
  }
  EXPECT_TRUE(controller.orphanedAutosaveFiles().isEmpty());
}

TEST_F(RestorationTest, ADocumentWhoseFileIsGoneIsSkipped) {
  WriteAll(path("kept.txt"), "kept");
  WriteAll(path("gone.txt"), "gone");
  {
    TextController controller;
    // Opened first, so a restore that stopped at the missing file would not reach kept.txt.
    controller.open(path("gone.txt"));
    controller.open(path("kept.txt"));
    ASSERT_TRUE(ui::Restoration().save(&controller));
  }
  // Removed between the sessions: the file exists when the state is saved and is missing when it
  // is restored.
  QFile::remove(path("gone.txt"));
  TextController controller;
  ASSERT_TRUE(ui::Restoration().restore(&controller, {}));
  ASSERT_EQ(controller.documents().size(), 1);
  EXPECT_EQ(static_cast<TextDocument*>(controller.documents().first())->text(), "kept");
}

}  // namespace
