// Action routing: the focused view first, then its window controller, the document and the
// application; validation in the target; a dialog in front hands on to the main window.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>

#include "text_document.hpp"
#include "ui/action_router.hpp"
#include "ui/main_window_tracker.hpp"

namespace {

// An application-level target: performs "showActivity" and counts it.
class Application : public QObject {
  Q_OBJECT

 public:
  Q_INVOKABLE void showActivity() { ++shown; }
  int shown = 0;
};

bool Activate(QWidget* window) {
  window->show();
  window->activateWindow();
  return WaitFor([&] { return QApplication::activeWindow() == window; });
}

TEST(ActionRouterTest, ActionsFindTheirTargetAlongTheChainAndAreValidatedThere) {
  DataHome home;
  ScriptedPanels panels;
  QTemporaryDir folder;
  const QString file = folder.path() + "/routed.txt";
  WriteAll(file, "text");
  TextController controller;
  Application application;
  ui::ActionRouter router;
  router.addApplicationTarget(&application);
  router.addApplicationTarget(&controller);
  QAction* revert = router.addAction("revertDocumentToSaved", "Revert");
  QAction* undo = router.addAction("undo", "Undo");
  QAction* newDocument = router.addAction("newDocument", "New");
  QAction* showActivity = router.addAction("showActivity", "Activity");
  QAction* selectAll = router.addAction("selectAll", "Select All");
  QAction* nothing = router.addAction("noSuchAction", "Nothing");
  QAction* clearRecent = router.addAction("clearRecentDocuments", "Clear Menu");
  EXPECT_EQ(router.addAction("undo", "Again"), undo);

  TextDocument* document = controller.open(file);
  QWidget* window = document->windowForSheet();
  ASSERT_TRUE(Activate(window));
  EXPECT_EQ(router.targetForAction("revertDocumentToSaved"), document);
  EXPECT_EQ(router.targetForAction("performClose"), document->windowController());  // the window's before the document's
  EXPECT_EQ(router.targetForAction("newDocument"), &controller);
  EXPECT_FALSE(revert->isEnabled());
  EXPECT_FALSE(undo->isEnabled());
  EXPECT_TRUE(newDocument->isEnabled());
  EXPECT_FALSE(nothing->isEnabled());
  EXPECT_TRUE(clearRecent->isEnabled());  // the file just opened is a recent document

  // Validated when a menu opens; Undo and Redo say which step they would take.
  QAction* redo = router.addAction("redo", "Redo");
  QMenu menu;
  menu.addActions({revert, undo, redo, clearRecent});
  router.watchMenu(&menu);
  document->setText(QStringLiteral("changed"));
  document->undoManager()->setActionName(QStringLiteral("Typing"));
  controller.clearRecentDocuments();
  menu.popup(QPoint(0, 0));
  ASSERT_TRUE(WaitFor([&] { return menu.isVisible(); }));
  EXPECT_TRUE(revert->isEnabled());
  EXPECT_TRUE(undo->isEnabled());
  EXPECT_EQ(undo->text(), "Undo Typing");
  EXPECT_FALSE(redo->isEnabled());
  EXPECT_EQ(redo->text(), "Redo");
  EXPECT_FALSE(clearRecent->isEnabled());
  menu.hide();
  EndTurn();
  document->undoManager()->undo();
  menu.popup(QPoint(0, 0));
  ASSERT_TRUE(WaitFor([&] { return menu.isVisible(); }));
  EXPECT_EQ(undo->text(), "Undo");
  EXPECT_EQ(redo->text(), "Redo Typing");
  EXPECT_TRUE(redo->isEnabled());
  menu.hide();
  document->undoManager()->redo();
  router.validate(revert);
  ASSERT_TRUE(Activate(window));

  // Performed on the target.
  revert->trigger();
  EXPECT_EQ(document->text(), "text");
  showActivity->trigger();
  EXPECT_EQ(application.shown, 1);

  // A focused view comes first: the text field selects its own text.
  auto* field = new QLineEdit(QStringLiteral("field"), window);
  field->show();
  field->setFocus();
  ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == field; }));
  EXPECT_EQ(router.targetForAction("selectAll"), field);
  EXPECT_TRUE(selectAll->isEnabled());
  selectAll->trigger();
  EXPECT_EQ(field->selectedText(), "field");

  // A dialog in front: the document behind it is still the target, and stays the main window.
  QDialog dialog(window);
  ASSERT_TRUE(Activate(&dialog));
  EXPECT_EQ(router.mainWindowTracker()->mainWindow(), window);
  EXPECT_EQ(router.targetForAction("revertDocumentToSaved"), document);
  EXPECT_EQ(router.targetForAction("selectAll"), field);
  dialog.hide();

  // The focused text field undoes its own typing, under the action's own text; without the
  // field the document's step is named again, and without a document the action is its own.
  document->setText(QStringLiteral("again"));
  document->undoManager()->setActionName(QStringLiteral("Typing"));
  router.validate(undo);
  EXPECT_EQ(router.targetForAction("undo"), field);
  EXPECT_EQ(undo->text(), "Undo");
  delete field;
  router.validate(undo);
  EXPECT_EQ(undo->text(), "Undo Typing");
  document->close();
  router.validate(undo);
  EXPECT_FALSE(undo->isEnabled());
  EXPECT_EQ(undo->text(), "Undo");
}

TEST(ActionRouterTest, TheMainWindowIsTheLastActiveOrdinaryWindowStillShown) {
  ui::MainWindowTracker tracker;
  QWidget first, second;
  QList<QWidget*> changes;
  QObject::connect(&tracker, &ui::MainWindowTracker::mainWindowChanged, [&](QWidget* window) { changes.append(window); });
  ASSERT_TRUE(Activate(&first));
  ASSERT_TRUE(WaitFor([&] { return tracker.mainWindow() == &first; }));
  ASSERT_TRUE(Activate(&second));
  ASSERT_TRUE(WaitFor([&] { return tracker.mainWindow() == &second; }));
  QWidget tool(nullptr, Qt::Tool);
  ASSERT_TRUE(Activate(&tool));
  EndTurn();
  EXPECT_EQ(tracker.mainWindow(), &second);
  second.hide();
  ASSERT_TRUE(WaitFor([&] { return tracker.mainWindow() == &first; }));
  first.close();
  ASSERT_TRUE(WaitFor([&] { return tracker.mainWindow() == nullptr; }));
  EXPECT_EQ(changes, (QList<QWidget*>{&first, &second, &first, nullptr}));
}

TEST(ActionRouterTest, TheCurrentDocumentFollowsDocumentWindowsOnly) {
  DataHome home;
  ScriptedPanels panels;
  ui::MainWindowTracker tracker;
  QList<ui::Document*> changes;
  QObject::connect(&tracker, &ui::MainWindowTracker::documentChanged,
                   [&](ui::Document* document) { changes.append(document); });
  TextController controller;
  TextDocument* first = controller.untitled();
  TextDocument* second = controller.untitled();
  ASSERT_TRUE(Activate(first->windowForSheet()));
  ASSERT_TRUE(WaitFor([&] { return tracker.document() == first; }));
  changes.clear();

  // A window of the application's own in front: the main window, but the document stays.
  QWidget activity;
  ASSERT_TRUE(Activate(&activity));
  ASSERT_TRUE(WaitFor([&] { return tracker.mainWindow() == &activity; }));
  EXPECT_EQ(tracker.document(), first);

  ASSERT_TRUE(Activate(second->windowForSheet()));
  ASSERT_TRUE(WaitFor([&] { return tracker.document() == second; }));
  second->performClose();
  ASSERT_TRUE(WaitFor([&] { return tracker.document() == first; }));
  first->performClose();
  ASSERT_TRUE(WaitFor([&] { return tracker.document() == nullptr; }));
  EXPECT_EQ(tracker.mainWindow(), &activity);
  EXPECT_EQ(changes, (QList<ui::Document*>{second, first, nullptr}));
}

}  // namespace

#include "action_router_test.moc"
