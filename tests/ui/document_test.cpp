// Documents with their real files: new, save, close and reopen; the save question; autosave
// in place and of untitled documents (also across a killed process); outside changes offered
// as a revert; the edited mark following undo; errors on the document's window.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include <QAction>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QProcess>

#include "foundation/user_defaults.hpp"
#include "text_document.hpp"

namespace {

// Runs each document test on real files in a temporary folder, with the questions to the person
// answered by a script instead of dialogs. A test sets the answer in panels_ before the step that
// asks, then compares panels_.asked to see which questions came and in what order. Each controller
// is local to its test or loop round, so it is gone before the members here are destroyed.
// RealPanelsTest, further down, reuses all this but puts the real message boxes back.
class DocumentTest : public ::testing::Test {
 protected:
  // The recent list lives in the user defaults and not in a controller, so entries left there by
  // an earlier test would break the tests that compare the whole list.
  void SetUp() override { foundation::UserDefaults::Standard().removeObject(QStringLiteral("recentDocuments")); }
  // Joins without normalising, so path("./site.txt") and path("site.txt") are two spellings of one
  // file.
  QString path(const QString& name) const { return folder_.path() + u'/' + name; }

  DataHome home_;
  QTemporaryDir folder_;
  // Entries in asked pile up until a test clears them. They read as the kind of question and,
  // where it concerns a document, its display name: "save close" for close.txt.
  ScriptedPanels panels_;
};

// The third document stays open to the end, which is why the counts below are one higher than the
// file under test explains.
TEST_F(DocumentTest, NewSaveCloseAndReopenWithTheRealFile) {
  TextController controller;
  TextDocument* first = controller.untitled();
  TextDocument* second = controller.untitled();
  EXPECT_EQ(first->displayName(), "Untitled");
  EXPECT_EQ(second->displayName(), "Untitled 2");
  second->close();
  // The lowest number no open untitled document has.
  TextDocument* third = controller.untitled();
  // A running count of documents made would give 3 here.
  EXPECT_EQ(third->displayName(), "Untitled 2");

  first->setText(QStringLiteral("hello"));
  QWidget* window = first->windowForSheet();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(first->isDocumentEdited());
  // windowTitle() returns Qt's raw title with the [*] placeholder still in it. Whether a mark is
  // drawn there depends on isWindowModified(), so both are checked.
  EXPECT_EQ(window->windowTitle(), "Untitled[*]");
  EXPECT_TRUE(window->isWindowModified());

  // Saving an untitled document asks where; the extension is added when none is given.
  panels_.savePath = path("site");
  bool saved = false;
  // The scripted panel answers inside the call, so the callback has run by the next line and may
  // capture a local by reference.
  first->save([&](bool result) { saved = result; });
  EXPECT_TRUE(saved);
  const QString file = path("site.txt");
  EXPECT_EQ(first->fileName(), file);
  EXPECT_EQ(ReadAll(file), "hello");
  // Owner only: a document may hold secrets.
  EXPECT_EQ(QFileInfo(file).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  EXPECT_FALSE(first->isDocumentEdited());
  EXPECT_EQ(first->displayName(), "site");
  EXPECT_EQ(window->windowTitle(), "site[*]");
  EXPECT_FALSE(window->isWindowModified());
  // Saving alone puts a file on the recent list; this one has not been opened yet.
  EXPECT_EQ(controller.recentDocumentPaths(), QStringList{file});

  // Closing the window closes the saved document without a question.
  QPointer<TextDocument> closing = first;
  // Deletion may come only after close() has returned, so the test waits on a QPointer. The plain
  // pointer first dangles once that wait succeeds.
  first->windowController()->close();
  ASSERT_TRUE(WaitForDeletion(closing));
  EXPECT_EQ(controller.documents(), (QList<ui::Document*>{third}));
  // The one question so far is where to save, so neither of the two closes added one.
  EXPECT_EQ(panels_.asked, QStringList{"path"});

  TextDocument* reopened = controller.open(file);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->text(), "hello");
  EXPECT_FALSE(reopened->isDocumentEdited());
  // Reading the file must not register as a step, or Undo would be offered on a document nobody
  // has touched.
  EXPECT_FALSE(reopened->undoManager()->canUndo());
  // Another spelling of an open file's path must give the document already open. A second one
  // would hold its own copy of the text and the two could overwrite each other.
  EXPECT_EQ(controller.open(path("./site.txt")), reopened);
  EXPECT_EQ(controller.documents().size(), 2);

  // A file that is not a document adds nothing and says why.
  WriteAll(path("other.txt"), "binary junk");
  foundation::Error error;
  EXPECT_EQ(controller.open(path("other.txt"), &error), nullptr);
  // It names the file, and the reader's reason follows.
  EXPECT_EQ(error.localizedDescription(), "The document “other.txt” could not be opened.");
  EXPECT_EQ(error.localizedFailureReason(), "Not a text document");
  EXPECT_EQ(controller.open(path("missing.txt"), &error), nullptr);
  EXPECT_EQ(error.localizedDescription(), "The document “missing.txt” could not be opened.");
  // Only the presence of a reason is required here, not its wording.
  EXPECT_FALSE(error.localizedFailureReason().isEmpty());
  EXPECT_EQ(controller.documents().size(), 2);
}

TEST_F(DocumentTest, ClosingAnEditedDocumentAsksWhetherToSave) {
  struct Case {
    ui::SaveChoice choice;
    bool closes;
    QByteArray file;
  };
  // Each round expects one outcome: Cancel leaves the document open and the file alone, DontSave
  // closes and leaves the file alone, Save closes and writes "after".
  for (const Case& c : {Case{ui::SaveChoice::Cancel, false, "before"}, Case{ui::SaveChoice::DontSave, true, "before"},
                        Case{ui::SaveChoice::Save, true, "after"}}) {
    const QString file = path("close.txt");
    // Written again in every round because the Save case changes it, and before the round's
    // controller exists, so no open document takes it for an outside change.
    WriteAll(file, "before");
    TextController controller;
    QPointer<TextDocument> document = controller.open(file);
    ASSERT_TRUE(document);
    document->setText(QStringLiteral("after"));
    // The panels outlive the rounds, so the previous round's question has to be cleared before the
    // exact comparison below.
    panels_.asked.clear();
    panels_.saveChoice = c.choice;
    document->windowController()->close();
    EXPECT_EQ(panels_.asked, QStringList{"save close"});
    // A document that should stay open uses up the whole timeout, so that case waits only 50 ms,
    // while a real close gets up to 3000. For Cancel the wait returns false, which equals
    // c.closes.
    EXPECT_EQ(WaitForDeletion(document, c.closes ? 3000 : 50), c.closes);
    EXPECT_EQ(controller.documents().size(), c.closes ? 0 : 1);
    EXPECT_EQ(ReadAll(file), c.file);
    // Null in the two rounds that closed the document, so only the Cancel round looks at the
    // window.
    if (document) {
      EXPECT_TRUE(document->windowForSheet()->isVisible());
    }
  }
}

TEST_F(DocumentTest, AutosaveInPlaceWritesOnceAfterAnEdit) {
  const QString file = path("auto.txt");
  WriteAll(file, "one");
  TextController controller(/*inPlace=*/true);
  controller.setAutosavingDelay(30);
  TextDocument* document = controller.open(file);
  // Only the difference from this count matters, so the test does not depend on what opening the
  // file adds to it.
  const int writesBefore = document->writes();
  // Three changes in one go are one write.
  document->setText(QStringLiteral("two"));
  document->setText(QStringLiteral("three"));
  document->setText(QStringLiteral("four"));
  EXPECT_TRUE(document->isDocumentEdited());
  ASSERT_TRUE(WaitFor([&] { return ReadAll(file) == "four"; }));
  EXPECT_EQ(document->writes(), writesBefore + 1);
  // In place, the autosaved file is the document's own file, so nothing is left unsaved. An
  // untitled document stays edited after its autosave.
  EXPECT_FALSE(document->isDocumentEdited());
  // The document's own write is not an outside change.
  EndTurn();
  EXPECT_TRUE(panels_.asked.isEmpty()) << panels_.asked.join(", ").toStdString();

  // Undo is a change like any other: it is written too, and closing asks nothing.
  document->undo();
  // The three changes were made without a turn of the event loop between them and form one undo
  // step, so a single undo goes from "four" to "one" and not to "three".
  ASSERT_TRUE(WaitFor([&] { return ReadAll(file) == "one"; }));
  QPointer<TextDocument> closing = document;
  document->performClose();
  ASSERT_TRUE(WaitForDeletion(closing));
  EXPECT_TRUE(panels_.asked.isEmpty()) << panels_.asked.join(", ").toStdString();
}

TEST_F(DocumentTest, AnUntitledDocumentIsAutosavedUnderTheDataFolderUntilItIsSavedOrClosed) {
  TextController controller;
  controller.setAutosavingDelay(30);
  TextDocument* kept = controller.untitled();
  kept->setText(QStringLiteral("draft"));
  ASSERT_TRUE(WaitFor([&] { return !kept->autosavedContentsFileName().isEmpty(); }));
  const QString autosave = kept->autosavedContentsFileName();
  EXPECT_TRUE(autosave.startsWith(home_.path() + "/vesk/ui_test/Autosave/")) << autosave.toStdString();
  EXPECT_EQ(ReadAll(autosave), "draft");
  EXPECT_EQ(QFileInfo(autosave).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
  EXPECT_TRUE(kept->isDocumentEdited());  // autosaved is not saved
  EXPECT_TRUE(kept->fileName().isEmpty());

  // Saved to a file of its own, it no longer needs the autosave file.
  panels_.savePath = path("kept.txt");
  kept->save();
  // Left behind, the file would later be taken for the work of a process that died.
  EXPECT_FALSE(QFileInfo::exists(autosave));
  EXPECT_EQ(ReadAll(path("kept.txt")), "draft");

  // Closed without saving, its changes go with it.
  TextDocument* dropped = controller.untitled();
  dropped->setText(QStringLiteral("scratch"));
  // The autosave file has to exist before the close, or its absence afterwards would prove
  // nothing.
  ASSERT_TRUE(WaitFor([&] { return !dropped->autosavedContentsFileName().isEmpty(); }));
  const QString droppedAutosave = dropped->autosavedContentsFileName();
  panels_.saveChoice = ui::SaveChoice::DontSave;
  dropped->performClose();
  EXPECT_FALSE(QFileInfo::exists(droppedAutosave));
  EXPECT_TRUE(controller.orphanedAutosaveFiles().isEmpty());
}

TEST_F(DocumentTest, AnUntitledDocumentSurvivesAKilledProcessAndIsOfferedAtTheNextStart) {
  // The first round accepts the offer and the second declines it. Each must leave no autosave file
  // behind, because the next check expects exactly one orphan.
  for (bool recover : {true, false}) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"--child-untitled-edit", "unsaved work"});
    // The child prints its line only after the autosave file exists, so a readable line means the
    // work is on disk and the process can be killed.
    ASSERT_TRUE(WaitFor([&] { return child.canReadLine(); }, 20000)) << "the child did not autosave";
    const QString line = QString::fromUtf8(child.readLine()).trimmed();
    ASSERT_TRUE(line.startsWith("autosaved ")) << line.toStdString();
    // "autosaved " is ten characters long; the rest of the line is the file.
    const QString autosave = line.mid(10);
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished());
    // Confirms that the child died by the signal. A normal exit could have cleaned up and would
    // not test recovery.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    TextController controller;
    EXPECT_EQ(controller.orphanedAutosaveFiles(), QStringList{autosave});
    panels_.asked.clear();
    panels_.recover = recover;
    bool offered = false;
    controller.offerToRecoverDocuments([&] { offered = true; });
    EXPECT_TRUE(offered);
    EXPECT_EQ(panels_.asked, QStringList{"recover 1"});
    if (!recover) {
      EXPECT_TRUE(controller.documents().isEmpty());
      // Declining discards the work for good, so the same file is not offered again at the next
      // start.
      EXPECT_FALSE(QFileInfo::exists(autosave));
      continue;
    }
    ASSERT_EQ(controller.documents().size(), 1);
    auto* document = static_cast<TextDocument*>(controller.documents().first());
    EXPECT_EQ(document->text(), "unsaved work");
    EXPECT_TRUE(document->fileName().isEmpty());
    EXPECT_EQ(document->displayName(), "Untitled");
    EXPECT_TRUE(document->isDocumentEdited());
    EXPECT_TRUE(document->windowForSheet()->isVisible());
    // The recovered document takes over the file it came from, and that is why the file no longer
    // counts as orphaned.
    EXPECT_EQ(document->autosavedContentsFileName(), autosave);
    EXPECT_TRUE(controller.orphanedAutosaveFiles().isEmpty());
    // Nothing more to offer while it is open.
    controller.offerToRecoverDocuments();
    EXPECT_EQ(panels_.asked.size(), 1);
    // An edited untitled document asks on closing. This answer lets it close and takes its
    // autosave file with it, leaving the folder empty for the second round.
    panels_.saveChoice = ui::SaveChoice::DontSave;
    document->performClose();
  }
}

TEST_F(DocumentTest, AChangeByAnotherProgramIsOfferedAsARevert) {
  const QString file = path("shared.txt");
  WriteAll(file, "mine");
  TextController controller;
  TextDocument* document = controller.open(file);
  document->setText(QStringLiteral("mine, edited"));
  document->save();  // the document's own write: no question

  // Set before the file is written, since the question may come as soon as the event loop runs.
  panels_.revert = true;
  WriteAll(file, "theirs");
  ASSERT_TRUE(WaitFor([&] { return !panels_.asked.isEmpty(); }, 5000));
  EXPECT_EQ(panels_.asked, QStringList{"revert shared"});
  EXPECT_EQ(document->text(), "theirs");
  EXPECT_FALSE(document->isDocumentEdited());
  // The edit made at the start had left a step to undo. Reverting drops it, as it belongs to text
  // that is no longer there.
  EXPECT_FALSE(document->undoManager()->canUndo());

  // Replaced whole (written beside and renamed over): still noticed. Kept: the open version
  // stays and is what the next save writes.
  panels_.revert = false;
  WriteAll(path("shared.new"), "theirs again");
  // QFile::rename does not replace an existing file, so the old one is removed first.
  ASSERT_TRUE(QFile::remove(file) && QFile::rename(path("shared.new"), file));
  // The list is not cleared in this test, so the sizes 1, 2 and 3 count the outside changes
  // noticed so far.
  ASSERT_TRUE(WaitFor([&] { return panels_.asked.size() == 2; }, 5000));
  EXPECT_EQ(document->text(), "theirs");
  document->setText(QStringLiteral("mine again"));
  document->save();
  EXPECT_EQ(ReadAll(file), "mine again");
  EndTurn();
  // Saving over the version that was declined raises no further question.
  EXPECT_EQ(panels_.asked.size(), 2);

  // The revert action reads the file again.
  WriteAll(path("shared.new"), "on disk");
  document->setText(QStringLiteral("typed"));
  panels_.revert = false;
  ASSERT_TRUE(QFile::remove(file) && QFile::rename(path("shared.new"), file));
  ASSERT_TRUE(WaitFor([&] { return panels_.asked.size() == 3; }, 5000));
  // The answer was to keep, so the typed text survives the outside change and only the explicit
  // action below discards it.
  EXPECT_EQ(document->text(), "typed");
  document->revertDocumentToSaved();
  EXPECT_EQ(document->text(), "on disk");
}

TEST_F(DocumentTest, AutosaveWaitsWhileAnOutsideChangeIsBeingDecided) {
  const QString file = path("busy.txt");
  WriteAll(file, "mine");
  TextController controller(/*inPlace=*/true);
  controller.setAutosavingDelay(20);
  TextDocument* document = controller.open(file);
  panels_.deferRevert = true;
  WriteAll(file, "theirs");
  // With deferRevert the panel stores the callback instead of answering. Once it is set, the
  // question is open and stays so until the test calls it.
  ASSERT_TRUE(WaitFor([&] { return bool(panels_.revertAnswer); }, 5000));

  // An edit while the question is open is not written over the other program's file.
  document->setText(QStringLiteral("mine, edited"));
  // Holding back counts as success, not as an error: the call returns true, the file is untouched
  // and the changes stay marked as not autosaved.
  ASSERT_TRUE(document->autosave());
  EXPECT_EQ(ReadAll(file), "theirs");
  EXPECT_TRUE(document->hasUnautosavedChanges());

  // Kept: now it is written.
  panels_.revertAnswer(false);
  // The test does not call autosave again, so the answer itself must set the delayed write going.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(file) == "mine, edited"; }));
  EXPECT_FALSE(document->isDocumentEdited());
}

TEST_F(DocumentTest, TheEditedMarkFollowsUndo) {
  const QString file = path("undo.txt");
  WriteAll(file, "a");
  TextController controller;
  TextDocument* document = controller.open(file);
  QWidget* window = document->windowForSheet();
  QList<bool> marks;
  QObject::connect(document, &ui::Document::documentEditedChanged, [&](bool edited) { marks.append(edited); });

  document->setText(QStringLiteral("b"));
  // Ends the undo step. Without it "b" and "c" would be one step and the first undo would go
  // straight back to "a".
  EndTurn();
  document->setText(QStringLiteral("c"));
  EndTurn();
  EXPECT_TRUE(window->isWindowModified());
  document->undo();
  EXPECT_TRUE(document->isDocumentEdited());
  document->undo();
  EXPECT_FALSE(document->isDocumentEdited());
  EXPECT_FALSE(window->isWindowModified());
  document->redo();
  EXPECT_TRUE(document->isDocumentEdited());
  // Saved at "b": undoing to "a" is a change again, redoing back is not.
  document->save();
  EXPECT_FALSE(document->isDocumentEdited());
  document->undo();
  EXPECT_TRUE(document->isDocumentEdited());
  EXPECT_EQ(document->text(), "a");
  document->redo();
  EXPECT_FALSE(document->isDocumentEdited());
  // Only real changes of the mark are reported. The edit to "b" gives true and "c" adds nothing;
  // undoing to "a" gives false, redo true, save false, undo true, redo false.
  EXPECT_EQ(marks, (QList<bool>{true, false, true, false, true, false}));
}

TEST_F(DocumentTest, ErrorsAppearOnTheDocumentWindowWithTheirReason) {
  TextController controller;
  TextDocument* document = controller.untitled();
  document->setText(QStringLiteral("text"));
  // A folder that does not exist: the save fails and says so.
  panels_.savePath = path("missing/file.txt");
  // Starts as true so that the check fails if the callback is not called at all.
  bool saved = true;
  document->save([&](bool result) { saved = result; });
  EXPECT_FALSE(saved);
  EXPECT_EQ(panels_.asked, (QStringList{"path", "error The document “file.txt” could not be saved."}));
  // A failed save must not adopt the chosen name, or the document would point to a file that was
  // not written.
  EXPECT_TRUE(document->fileName().isEmpty());
  EXPECT_TRUE(document->isDocumentEdited());

  // The real sheet: window-modal on the document's window, plain text, reason below.
  ui::Panels::SetCurrent(nullptr);
  // The markup is there for the text format check: by Qt's default, a message box would detect the
  // tags and show the word in bold.
  foundation::Error error(QStringLiteral("Test"), 7, QStringLiteral("The site <b>stopped</b>."));
  error.setLocalizedFailureReason(QStringLiteral("Its folder was removed."));
  document->presentError(error);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    box = document->windowForSheet()->findChild<QMessageBox*>();
    return box && box->isVisible();
  }));
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), error.localizedDescription());
  EXPECT_EQ(box->informativeText(), "Its folder was removed.");
  QPointer<QMessageBox> shown = box;
  box->button(QMessageBox::Ok)->click();
  // The box must delete itself once answered, or each error would leave a hidden child on the
  // window.
  EXPECT_TRUE(WaitFor([&] { return shown.isNull(); }));
  ui::Panels::SetCurrent(&panels_);
}

TEST_F(DocumentTest, QuittingAsksOnlyAboutDocumentsThatDoNotKeepThemselves) {
  struct Case {
    ui::SaveChoice choice;
    bool proceeds;
    QByteArray file;
  };
  for (const Case& c : {Case{ui::SaveChoice::Cancel, false, "before"}, Case{ui::SaveChoice::DontSave, true, "before"},
                        Case{ui::SaveChoice::Save, true, "after"}}) {
    const QString file = path("quit.txt");
    WriteAll(file, "before");
    TextController controller;
    controller.setAutosavingDelay(0);
    // Creation order fixes the indexes used below: 0 is this draft, 1 is quit.txt and 2 is the
    // unchanged document.
    controller.untitled()->setText(QStringLiteral("draft"));  // kept by autosave, not asked about
    controller.open(file)->setText(QStringLiteral("after"));
    controller.untitled();  // unchanged: nothing to ask or keep
    panels_.asked.clear();
    panels_.saveChoice = c.choice;
    // Optional, to tell a callback that was not called from one that was given false.
    std::optional<bool> proceeds;
    controller.reviewDocumentsBeforeQuitting([&](bool result) { proceeds = result; });
    ASSERT_TRUE(proceeds.has_value());
    EXPECT_EQ(*proceeds, c.proceeds);
    EXPECT_EQ(panels_.asked, QStringList{"save quit"});
    EXPECT_EQ(ReadAll(file), c.file);
    // The draft's autosave file exists, but it belongs to an open document and so is no orphan.
    EXPECT_EQ(controller.orphanedAutosaveFiles().size(), 0);
    EXPECT_EQ(controller.documents().size(), 3);  // reviewing closes nothing
    // The test runs no event loop of its own between typing and this check, so the review has to
    // see that the draft is written before it lets the application quit.
    EXPECT_FALSE(static_cast<TextDocument*>(controller.documents()[0])->autosavedContentsFileName().isEmpty());
    EXPECT_TRUE(static_cast<TextDocument*>(controller.documents()[2])->autosavedContentsFileName().isEmpty());
    // After the Cancel round quit.txt is still edited, and the draft is unsaved in each round, so
    // closing will ask. This answer lets everything close.
    panels_.saveChoice = ui::SaveChoice::DontSave;
    bool closed = false;
    controller.closeAllDocuments([&](bool result) { closed = result; });
    EXPECT_TRUE(closed);
  }
}

TEST_F(DocumentTest, RecentDocumentsAreNewestFirstAndForgetFilesThatAreGone) {
  TextController controller;
  QStringList files;
  for (int i = 0; i < 12; ++i) {
    files.append(path(QStringLiteral("recent%1.txt").arg(i)));
    WriteAll(files.last(), "text");
    controller.open(files.last());
  }
  QStringList newest;
  // Twelve files are opened and ten are kept: recent11 down to recent2, with recent0 and recent1
  // dropped as the oldest.
  for (int i = 11; i >= 2; --i) newest.append(files[i]);
  EXPECT_EQ(controller.recentDocumentPaths(), newest);

  // Saved under another name, a document comes first under that name.
  auto* moved = static_cast<TextDocument*>(controller.documents()[5]);
  ASSERT_TRUE(moved->saveToFile(path("moved.txt")));
  EXPECT_EQ(controller.recentDocumentPaths().first(), path("moved.txt"));
  // The new name must not push the list over its limit.
  EXPECT_EQ(controller.recentDocumentPaths().size(), ui::DocumentController::kMaximumRecentDocumentCount);

  // A recent file that is gone leaves the list, and the person learns why.
  QFile::remove(files[11]);
  // Has to be closed first, because opening the path of an open document returns that document and
  // the missing file would go unnoticed. No document was closed before this, so index 11 is still
  // recent11.txt.
  controller.documents()[11]->close();
  QAction item;
  // The menu item carries the path as its data, and that is where openRecentDocument takes it
  // from.
  item.setData(files[11]);
  controller.openRecentDocument(&item);
  EXPECT_FALSE(controller.recentDocumentPaths().contains(files[11]));
  EXPECT_EQ(panels_.asked, QStringList{"error The document “recent11.txt” could not be opened."});
}

// The real questions, window-modal on the document's window, answered by clicking.
class RealPanelsTest : public DocumentTest {
 protected:
  void SetUp() override {
    DocumentTest::SetUp();
    // Without a current object the questions go to the real message boxes.
    ui::Panels::SetCurrent(nullptr);
  }
  // googletest calls this even after a failed assertion and before the fixture's members are
  // destroyed, so panels_ is still alive when it is put back.
  void TearDown() override { ui::Panels::SetCurrent(&panels_); }

  // Clicks the button with `text` (or standard `button`) of the box on `window` once shown.
  static bool Click(QWidget* window, const QString& text, QMessageBox::StandardButton button = QMessageBox::NoButton) {
    QMessageBox* box = nullptr;
    // The box is shown without blocking the caller, so it is looked for among the window's
    // children until it is visible.
    if (!WaitFor([&] {
          box = window->findChild<QMessageBox*>();
          return box && box->isVisible();
        }))
      return false;
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    // A standard button takes precedence; the text is compared only when none was given, and then
    // it must match the label exactly.
    QAbstractButton* clicked = button != QMessageBox::NoButton ? box->button(button) : nullptr;
    for (QAbstractButton* candidate : box->buttons())
      if (!clicked && candidate->text() == text) clicked = candidate;
    if (!clicked) return false;
    // Taken before the click, because the click may lead to the box being deleted.
    QPointer<QMessageBox> shown = box;
    clicked->click();
    // Waiting until the box is gone keeps a later search on the same window from finding it again.
    return WaitForDeletion(shown);
  }
};

TEST_F(RealPanelsTest, TheSaveQuestionAnswersAsClicked) {
  struct Case {
    QMessageBox::StandardButton button;
    bool closes;
    QByteArray file;
  };
  for (const Case& c : {Case{QMessageBox::Cancel, false, "before"}, Case{QMessageBox::Discard, true, "before"},
                        Case{QMessageBox::Save, true, "after"}}) {
    const QString file = path("real.txt");
    WriteAll(file, "before");
    TextController controller;
    QPointer<TextDocument> document = controller.open(file);
    document->setText(QStringLiteral("after"));
    QWidget* window = document->windowForSheet();
    document->performClose();
    // The text stays empty because the standard button decides.
    ASSERT_TRUE(Click(window, {}, c.button));
    EXPECT_EQ(WaitForDeletion(document, c.closes ? 3000 : 50), c.closes);
    EXPECT_EQ(ReadAll(file), c.file);
  }
}

TEST_F(RealPanelsTest, TheOutsideChangeQuestionAnswersAsClicked) {
  // The document is not edited in either round: an outside change is put to the person even when
  // nothing of theirs would be lost.
  for (const QString& answer : {QStringLiteral("Keep This Version"), QStringLiteral("Revert")}) {
    const QString file = path("changed.txt");
    WriteAll(file, "mine");
    TextController controller;
    TextDocument* document = controller.open(file);
    WriteAll(file, "theirs");
    ASSERT_TRUE(Click(document->windowForSheet(), answer));
    // Checked without waiting, so the answer must have taken effect by the time the box is
    // deleted.
    EXPECT_EQ(document->text(), answer == "Revert" ? "theirs" : "mine");
  }
}

}  // namespace
