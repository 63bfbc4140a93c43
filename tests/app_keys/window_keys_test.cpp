// A site window as the application makes it (the delegate's menus in its menu bar), driven by
// key and mouse events on the window the way a person drives it, with the effect read where
// the person sees it: the window list, the clipboard, the field and its words, the focus.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QFileInfo>
#include <QFile>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <map>
#include <unistd.h>

#include "VOAppDelegate.hpp"
#include "VOAppearanceSavvyWebView.hpp"
#include "VODocument.hpp"
#include "VODocumentController.hpp"
#include "VODocumentWindowController.hpp"
#include "VOLogEntry.hpp"
#include "VOLogViewController.hpp"
#include "VOMainMenu.hpp"
#include "VOOptionsTableCellView.hpp"
#include "VOOptionsViewController.hpp"
#include "VOPreferencesWindowController.hpp"
#include "VORootFolderSet.hpp"
#include "VOUpdateWindowController.hpp"
#include "VOLocalPortSet.hpp"
#include "VeskActivityUI/VeskActivityWindowController.hpp"
#include "VeskOstrel/VeskOstrelNetworkWindowController.hpp"
#include "ui/action_router.hpp"
#include "ui/document_controller.hpp"

namespace {

// Qt's complaints about keys that two actions claim, collected while it lives.
class AmbiguityWatch {
 public:
  // A message handler is a plain function pointer, so the lambda can capture nothing and its state
  // lives in the statics behind messages() and previous(). Clearing the list first drops what an
  // earlier watch collected.
  AmbiguityWatch() {
    messages().clear();
    previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
      if (text.contains(QLatin1String("Ambiguous shortcut overload"))) messages().append(text);
      // Other messages, and the ambiguous ones too, still go on to the handler that was there
      // before. The check for null covers a message that comes after the install but before
      // previous() is set.
      if (previous()) previous()(type, context, text);
    });
    previous() = previous_;
  }
  // Puts back the handler found at construction, so watches must end in the reverse order of their
  // making. The collected messages stay in the static list until the next watch clears it.
  ~AmbiguityWatch() { qInstallMessageHandler(previous_); }
  static QStringList& messages() {
    static QStringList list;
    return list;
  }

 private:
  static QtMessageHandler& previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }
  QtMessageHandler previous_;
};

// Makes a finished GET request with fixed status, size and addresses. Callers vary the id and the
// path: the id keeps entries apart, and the path is what the copy test looks for in the clipboard.
std::shared_ptr<VOLogEntry> Entry(const QString& requestId, const QString& path) {
  protobuf::LogEntry message;
  message.set_status(200);
  message.set_bytes(512);
  message.set_time_stamp(QDateTime::currentSecsSinceEpoch());
  message.set_method(protobuf::LogEntry::GET);
  message.set_host("127.0.0.1:50123");
  message.set_path(path.toStdString());
  message.set_proto("HTTP/1.1");
  message.set_remote_address("127.0.0.1:40000");
  message.set_request_id(requestId.toStdString());
  return std::make_shared<VOLogEntry>(message);
}

// Every action of `menu` and of its submenus.
void MenuActions(const QMenu* menu, QList<QAction*>& found) {
  for (QAction* action : menu->actions()) {
    // An action that sits in two menus is listed once, or it would later look like two owners of
    // its own shortcut.
    if (!found.contains(action)) found.append(action);
    if (action->menu()) MenuActions(action->menu(), found);
  }
}

// The actions whose shortcuts work in `window`: its widgets' own (its menu bar's menus
// included) and the application-wide ones.
QList<QAction*> ReachableActions(QWidget* window, const QList<QAction*>& applicationWide) {
  QList<QAction*> found = applicationWide;
  QList<QWidget*> widgets = window->findChildren<QWidget*>();
  // findChildren() leaves out the window itself, whose own actions count as well.
  widgets.prepend(window);
  for (QWidget* widget : widgets) {
    for (QAction* action : widget->actions()) {
      if (!found.contains(action)) found.append(action);
      // Menus are followed through their action too, since a menu that is not a child of this
      // window is missing from the widget list.
      if (action->menu()) MenuActions(action->menu(), found);
    }
  }
  return found;
}

// Each test gets its own router, delegate, saved-state file and one shown site window. The tests
// act through press() or menuItem() and then read the effect from the controller, the document or
// the widgets.
class WindowKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    delegate_ = std::make_unique<VOAppDelegate>(&router_, folder_.filePath("SavedState.json"));
    // The order matters here: the launch step comes before the site is made, and the options menu
    // is filled for a document that already has its window controllers.
    delegate_->applicationWillFinishLaunching();
    document_ = new VODocument;
    document_->makeWindowControllers();
    delegate_->mainMenu()->fillOptionsMenu(*document_);
    // value(0) gives null for an empty list and the cast passes null on, so a document without a
    // window controller ends at the assertion rather than at a bad pointer.
    controller_ = qobject_cast<VODocumentWindowController*>(document_->windowControllers().value(0));
    ASSERT_NE(controller_, nullptr);
    window_ = controller_->window();
    window_->resize(1100, 700);
    activate();
  }
  void TearDown() override {
    // A test may have closed the document already. The QPointer is then null and there is nothing
    // left to close.
    if (document_) document_->close();
    // Deletions put off with deleteLater() run now, while the delegate and the router still exist.
    // The members are destroyed after TearDown.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Shows the window and waits until it is active, because focusWidget() answers for the active
  // window. A failed assertion leaves just this helper, not the test that called it.
  void activate() {
    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
  }
  // A key pressed while the window has the keyboard, as the keyboard delivers it.
  void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // If the focus is in another window or nowhere, the key goes to the site window itself, so a
    // press never lands in a different window by accident.
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus && focus->window() == window_ ? focus : window_, Qt::Key(key), modifiers);
  }
  void press(const QKeySequence& sequence) {
    // Takes the first combination of the sequence, so callers must pass a non-empty, one-step
    // shortcut such as Ctrl+Shift+L.
    const QKeyCombination combination = sequence[0];
    press(combination.key(), combination.keyboardModifiers());
  }
  QList<QAction*> applicationWide() {
    // Just the router's actions with the application-wide context. The others work by the widget
    // they are attached to, and ReachableActions() finds them there.
    QList<QAction*> actions;
    for (QAction* action : router_.findChildren<QAction*>())
      if (action->shortcutContext() == Qt::ApplicationShortcut) actions.append(action);
    return actions;
  }
  QAction* menuItem(const QString& name) { return router_.action(name); }

  QTemporaryDir folder_;
  // Declared before the delegate, which holds its address, and therefore destroyed after it.
  ui::ActionRouter router_;
  std::unique_ptr<VOAppDelegate> delegate_;
  // Turns null when the document is deleted; the closing tests wait for exactly that.
  QPointer<VODocument> document_;
  VODocumentWindowController* controller_ = nullptr;
  // Borrowed from the controller. Tests that close the site set it to null afterwards, as the
  // window may be gone with its document.
  QWidget* window_ = nullptr;
};

// Checks shortcuts twice: first by counting the owners of each key per window, then by pressing
// the keys and listening for Qt's warning, which also catches clashes that show up at run time.
TEST_F(WindowKeys, NoTwoActionsOfAWindowShareAShortcutAndEveryMenuShortcutRuns) {
  const QList<QAction*> everywhere = applicationWide();
  const struct {
    const char* name;
    QWidget* window;
  } windows[] = {
      {"site window", window_},
      {"activity", delegate_->activityWindowController()->window()},
      {"network", delegate_->networkWindowController()->window()},
      {"preferences", delegate_->preferencesWindowController()->window()},
      {"update", delegate_->softwareUpdater()},
  };
  for (const auto& shown : windows) {
    // A fresh map for each window, so the same key may serve in two windows. Within one window,
    // two actions on Ctrl+L would give that key two names and fail the size check below.
    std::map<QString, QStringList> owners;
    for (QAction* action : ReachableActions(shown.window, everywhere))
      for (const QKeySequence& key : action->shortcuts())
        owners[key.toString()].append(action->text().isEmpty() ? action->objectName() : action->text());
    for (const auto& [key, names] : owners)
      EXPECT_EQ(names.size(), 1) << shown.name << ": " << key.toStdString() << " is claimed by "
                                 << names.join(", ").toStdString();
  }

  // Every shortcut the menus show, pressed on the window: none is ambiguous. (Quitting,
  // closing and the questions of new, open and save are walked elsewhere; browsing would
  // start a browser.)
  const QStringList skipped{"terminate", "performClose", "newDocument", "openDocument", "saveDocument",
                            "saveDocumentAs", "browse"};
  QList<QAction*> items;
  for (QMenu* menu : delegate_->mainMenu()->menus()) MenuActions(menu, items);
  AmbiguityWatch watch;
  int pressed = 0;
  for (QAction* item : items) {
    if (item->shortcut().isEmpty() || skipped.contains(item->objectName())) continue;
    // The command before may have opened or raised another window, so the site window is made
    // active again before each press.
    activate();
    press(item->shortcut());
    ++pressed;
    // Lets the command's queued work happen before the next key, so that its effect and any
    // warning fall within the watch.
    QCoreApplication::processEvents();
  }
  // Guards against an empty pass: were the menus empty or the shortcuts missing, no warning would
  // appear either and the next check would mean nothing.
  EXPECT_GE(pressed, 10);
  EXPECT_EQ(watch.messages(), QStringList());

  // And they run: the log pane and the local port set come and go by their keys.
  activate();
  // The state before is read and compared, not assumed, so the check holds whether the pane starts
  // open or collapsed.
  const bool collapsed = controller_->isLogPanelCollapsed();
  press(QKeySequence(QStringLiteral("Ctrl+Shift+L")));
  EXPECT_NE(controller_->isLogPanelCollapsed(), collapsed);
  const bool listed = document_->isActiveOptionSet(QStringLiteral("localport"));
  press(QKeySequence(QStringLiteral("Ctrl+Alt+L")));
  EXPECT_NE(document_->isActiveOptionSet(QStringLiteral("localport")), listed);
  EXPECT_EQ(watch.messages(), QStringList());
}

TEST_F(WindowKeys, CloseShortcutClosesTheSiteWindowAndItsDocument) {
  // The key must close the window even though the action is disabled at the moment of the press.
  menuItem("performClose")->setEnabled(false);  // as a stale menu would have it
  // A guarded copy, since closing may delete the window as well. The check below accepts a deleted
  // window or a hidden one.
  QPointer<QWidget> window = window_;
  press(Qt::Key_W, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return document_.isNull(); }, 5000));
  EXPECT_TRUE(window.isNull() || !window->isVisible());
  window_ = nullptr;
}

TEST_F(WindowKeys, CopyShortcutCopiesTheSelectedLogRowsAndNothingWithoutASelection) {
  for (const char* name : {"a", "b", "c"})
    document_->addLogEntry(Entry(QStringLiteral("id-") + name, QStringLiteral("/") + name + ".html"));
  QTableView* table = controller_->logController()->tableView();
  // The table takes up new entries some time after addLogEntry() returns, so the rows are waited
  // for before any is clicked.
  ASSERT_TRUE(QTest::qWaitFor([&] { return table->model()->rowCount() == 3; }, 5000));
  // A known text that no log row produces. If it is still there after Ctrl+C, nothing was copied.
  QApplication::clipboard()->setText(QStringLiteral("before"));

  // Nothing selected: Edit ▸ Copy is off and Ctrl+C leaves the clipboard alone.
  table->setFocus(Qt::OtherFocusReason);
  table->clearSelection();
  press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
  // The enabled state is brought up to date by validate(), so it has to be called before the state
  // is read, here and after the selection below.
  router_.validate(menuItem("copy"));
  EXPECT_FALSE(menuItem("copy")->isEnabled());

  // A click on the first row and Shift+Down select two rows; Ctrl+C copies both.
  const QRect first = table->visualRect(table->model()->index(0, 1));
  // visualRect() gives viewport coordinates, so the click goes to the viewport and not to the
  // table.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, first.center());
  // A request that arrives in between rebuilds the rows; Shift+Down still extends from the
  // clicked row.
  document_->addLogEntry(Entry(QStringLiteral("id-d"), QStringLiteral("/d.html")));
  // The selection is extended after the fourth row is in. With the anchor still on row 0,
  // Shift+Down selects rows 0 and 1, which are a and b; a lost anchor would select other rows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return table->model()->rowCount() == 4; }, 5000));
  press(Qt::Key_Down, Qt::ShiftModifier);
  AmbiguityWatch watch;
  press(Qt::Key_C, Qt::ControlModifier);
  // Skipping empty parts keeps a closing line break from counting as a third row.
  const QStringList lines = QApplication::clipboard()->text().split(u'\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << QApplication::clipboard()->text().toStdString();
  EXPECT_TRUE(lines[0].contains("/a.html"));
  EXPECT_TRUE(lines[1].contains("/b.html"));
  EXPECT_EQ(watch.messages(), QStringList());
  router_.validate(menuItem("copy"));
  EXPECT_TRUE(menuItem("copy")->isEnabled());
}

TEST_F(WindowKeys, PortFieldTakesWhatIsTypedOrRefusesItWithAWord) {
  press(QKeySequence(QStringLiteral("Ctrl+Alt+L")));  // Options ▸ Local Port
  ASSERT_TRUE(document_->isActiveOptionSet(QStringLiteral("localport")));
  VOOptionsViewController* options = controller_->optionsController();
  VOOptionsTableCellView* cell = nullptr;
  // The cell appears some time after the option set is switched on. The rows are searched by
  // object name, so the test does not depend on where the port stands in the list.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (int row = 0; row < options->optionsTable()->model()->rowCount(); ++row)
      if (options->cellForRow(row) && options->cellForRow(row)->objectName() == "localport") cell = options->cellForRow(row);
    return cell != nullptr;
  }, 5000));
  auto* field = cell->findChild<QLineEdit*>(QStringLiteral("portField"));
  ASSERT_NE(field, nullptr) << "the port is typed into a text field";
  auto* refusal = cell->findChild<QLabel*>(QStringLiteral("portError"));
  ASSERT_NE(refusal, nullptr);
  // The port the site starts with. The first four cases are refused and must leave it as it was.
  const quint64 before = document_->localPortSet()->port();

  // The cases run in order on one field and build on each other: 65536 is refused and leaves the
  // 8080 taken just before it. The last one shows that spaces are trimmed, as " 65535 " is taken
  // and shown as 65535.
  const struct {
    QString typed;
    bool taken;
    quint64 port;
  } cases[] = {
      {"70000", false, before}, {"abc", false, before}, {"-1", false, before}, {"", false, before},
      {"0", true, 0},           {"8080", true, 8080},   {"65536", false, 8080}, {" 65535 ", true, 65535},
  };
  for (const auto& typed : cases) {
    QTest::mouseClick(field, Qt::LeftButton);
    field->selectAll();
    // Clearing by key leaves the field truly empty for the case that types nothing; Return then
    // submits the empty text.
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, typed.typed);
    QTest::keyClick(field, Qt::Key_Return);
    // A refused text stays as typed, for the person to mend; a taken one shows the port.
    EXPECT_EQ(field->text(), typed.taken ? QString::number(typed.port) : typed.typed);
    EXPECT_EQ(document_->localPortSet()->port(), typed.port) << typed.typed.toStdString();
    // isVisibleTo() asks about the label within its cell, whatever the state of the windows above.
    // The refusal must also vanish again once a port is taken.
    EXPECT_EQ(refusal->isVisibleTo(cell), !typed.taken) << typed.typed.toStdString();
  }
  // The last case was taken, so the label is hidden by now, but it still holds the words of the
  // last refusal.
  EXPECT_EQ(refusal->text(), "⚠ Port must be between 0 and 65535.");
}

TEST_F(WindowKeys, TabGoesRoundThePanesInTheirOrderAndOutOfTheLog) {
  for (const char* name : {"a", "b"})
    document_->addLogEntry(Entry(QStringLiteral("id-") + name, QStringLiteral("/") + name + ".html"));
  VOLogViewController* log = controller_->logController();
  VOOptionsViewController* options = controller_->optionsController();
  ASSERT_TRUE(QTest::qWaitFor([&] { return log->tableView()->model()->rowCount() == 2; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return options->cellForRow(0) != nullptr; }, 5000));

  // From the search: the log's controls, its table, and on out of the table into the options.
  QTest::mouseClick(log->searchField(), Qt::LeftButton);
  ASSERT_EQ(QApplication::focusWidget(), log->searchField());
  QList<QWidget*> visited;
  // At most four presses, so a table that keeps Tab for its own cells fails the checks below
  // instead of looping for ever.
  for (int i = 0; i < 4 && QApplication::focusWidget() != options->optionsTable(); ++i) {
    press(Qt::Key_Tab);
    visited.append(QApplication::focusWidget());
  }
  ASSERT_TRUE(visited.contains(log->tableView()));
  EXPECT_EQ(QApplication::focusWidget(), options->optionsTable()) << "Tab leaves the log's table for the options";

  // On through every control of the options, the Choose… button among them, to the dashboard.
  QList<QWidget*> controls;
  // The limit ends the walk if Tab circles inside the options. Otherwise it stops at the first
  // control outside them, which is the one checked next.
  for (int i = 0; i < 40; ++i) {
    press(Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !options->isAncestorOf(focus)) break;
    controls.append(focus);
  }
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_TRUE(controller_->dashboardController()->isAncestorOf(QApplication::focusWidget()) ||
              QApplication::focusWidget() == static_cast<QWidget*>(controller_->dashboardController()->dashboardView()))
      << "after the options comes the dashboard, not " << QApplication::focusWidget()->objectName().toStdString();
  // Hidden and disabled buttons cannot take the focus, so just the others must have been met on
  // the walk.
  for (QPushButton* button : options->findChildren<QPushButton*>()) {
    if (button->isVisibleTo(options) && button->isEnabled()) {
      EXPECT_TRUE(controls.contains(button)) << button->objectName().toStdString() << " is not reached by Tab";
    }
  }

  // Backwards from the options comes the log; Ctrl+Tab leaves the log's table too.
  options->optionsTable()->setFocus(Qt::TabFocusReason);
  // Shift+Tab reaches a widget as Backtab with Shift held, so the test sends that pair.
  press(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), log->tableView());
  press(Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_NE(QApplication::focusWidget(), log->tableView());
}

TEST_F(WindowKeys, ChooseOpensTheFileDialogWhoseTypedFolderIsPublishedAndUndoable) {
  QTemporaryDir site;
  const QString orchard = QDir(site.path()).filePath("Orchard");
  ASSERT_TRUE(QDir().mkpath(orchard));
  VOOptionsViewController* options = controller_->optionsController();
  ASSERT_TRUE(QTest::qWaitFor([&] { return options->findChild<QPushButton*>("chooseButton") != nullptr; }, 5000));
  auto* choose = options->findChild<QPushButton*>("chooseButton");

  // Choose… by the keyboard: focused, then Space.
  choose->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    // The dialog is looked for among the children of the site window, so one that belongs to
    // another window would not be found.
    dialog = window_->findChild<QFileDialog*>();
    return dialog && dialog->isVisible();
  }, 5000));
  // The object name that Qt's own file dialog gives its name field. A native dialog has no such
  // child, which is why native dialogs are turned off.
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  // The request to become active is repeated on each poll, as a single one may come before the
  // dialog is ready.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    dialog->activateWindow();
    return QApplication::activeWindow() == dialog;
  }, 5000)) << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
  QTest::mouseClick(name, Qt::LeftButton);
  ASSERT_EQ(QApplication::focusWidget(), name) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none") << " active " << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
  QTest::keyClicks(name, orchard);
  // A completion list may take the first Return; the dialog takes the next.
  for (int i = 0; i < 3 && dialog && dialog->isVisible(); ++i) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : name;
    QTest::keyClick(target, Qt::Key_Return);
    (void)QTest::qWaitFor([&] { return !dialog || !dialog->isVisible(); }, 1000);
  }
  // The folder is set after the dialog has closed, so the path is waited for, and compared as a
  // file URL because that is how the set keeps it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return document_->rootFolderSet()->path() == QUrl::fromLocalFile(orchard); }, 5000))
      << document_->rootFolderSet()->path().toString().toStdString();
  QCoreApplication::processEvents();
  EXPECT_EQ(document_->undoManager()->undoActionName(), "Change Folder");
  document_->undoManager()->undo();
  EXPECT_NE(document_->rootFolderSet()->path(), QUrl::fromLocalFile(orchard));
}

// The controls of `window` that Tab should reach: shown, enabled and taking the focus by Tab
// (the menu bar is reached by Alt).
QList<QWidget*> TabStops(QWidget* window) {
  QList<QWidget*> stops;
  // A widget with a focus proxy hands the focus on and never becomes the focus widget itself, so
  // expecting it among the visited ones would always fail.
  for (QWidget* widget : window->findChildren<QWidget*>())
    if (widget->isVisibleTo(window) && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) &&
        !widget->focusProxy() && !qobject_cast<QMenuBar*>(widget))
      stops.append(widget);
  return stops;
}

// A key pressed on `window`'s focused control (or the window), as the keyboard delivers it.
void PressOn(QWidget* window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* focus = QApplication::focusWidget();
  QTest::keyClick(focus && focus->window() == window ? focus : window, Qt::Key(key), modifiers);
}

// Expects a window that is already shown and merely activates it. It returns the result so that
// the caller can stop its own test.
bool ShowActive(QWidget* window) {
  window->activateWindow();
  return QTest::qWaitForWindowActive(window);
}

TEST_F(WindowKeys, EveryApplicationWindowIsWalkedByTabAndClosesByEscapeOrCtrlW) {
  const struct {
    const char* name;
    void (VOAppDelegate::*show)();
    QWidget* window;
  } windows[] = {
      {"activity", &VOAppDelegate::showActivity, delegate_->activityWindowController()->window()},
      {"network", &VOAppDelegate::showNetwork, delegate_->networkWindowController()->window()},
      {"preferences", &VOAppDelegate::showPreferences, delegate_->preferencesWindowController()->window()},
  };
  for (const auto& shown : windows) {
    SCOPED_TRACE(shown.name);
    // Each window is opened twice, once per closing key, so the second round also proves that it
    // can be shown again after being closed.
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Escape, Qt::NoModifier}, {Qt::Key_W, Qt::ControlModifier}}) {
      (delegate_.get()->*shown.show)();
      ASSERT_TRUE(ShowActive(shown.window));
      // The application's menus are there, and Tab goes round every control, tables included.
      auto* bar = shown.window->findChild<QMenuBar*>();
      ASSERT_NE(bar, nullptr) << "no menu bar";
      EXPECT_TRUE(bar->isVisible());
      const QList<QWidget*> stops = TabStops(shown.window);
      ASSERT_FALSE(stops.isEmpty());
      stops.first()->setFocus(Qt::TabFocusReason);
      QSet<QWidget*> visited;
      // Two full rounds and two more presses, for example 12 for five controls. That leaves room
      // for stops that take more than one Tab, and brings the walk back to the first control.
      for (int i = 0; i < 2 * stops.size() + 2; ++i) {
        PressOn(shown.window, Qt::Key_Tab);
        visited.insert(QApplication::focusWidget());
      }
      for (QWidget* stop : stops)
        EXPECT_TRUE(visited.contains(stop)) << stop->objectName().toStdString() << " is not reached by Tab";
      PressOn(shown.window, key, modifiers);
      EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.window->isVisible(); }, 2000))
          << QKeySequence(key | modifiers).toString().toStdString() << " left the window open";
    }
  }
  EXPECT_TRUE(window_->isVisible()) << "the site window stays";
}

TEST_F(WindowKeys, TheApplicationsCommandsWorkFromItsWindowsOnceTheLastSiteHasClosed) {
  // Both windows are open before the site closes, since the commands below are pressed on them.
  delegate_->showActivity();
  delegate_->showNetwork();
  QWidget* activity = delegate_->activityWindowController()->window();
  QWidget* network = delegate_->networkWindowController()->window();
  activate();
  press(Qt::Key_W, Qt::ControlModifier);
  ASSERT_TRUE(QTest::qWaitFor([&] { return document_.isNull(); }, 5000));
  window_ = nullptr;

  // New from the activity window: a site and its window.
  ASSERT_TRUE(ShowActive(activity));
  PressOn(activity, Qt::Key_N, Qt::ControlModifier);
  ui::DocumentController* documents = delegate_->documentController();
  ASSERT_TRUE(QTest::qWaitFor([&] { return documents->documents().size() == 1; }, 5000)) << "Ctrl+N made no site";
  ui::Document* made = documents->documents().first();
  ASSERT_TRUE(QTest::qWaitFor([&] { return made->windowControllers().value(0)->window()->isVisible(); }, 5000));
  // This site is closed again and the list waited empty, so that reopen() below starts with no
  // site.
  made->windowControllers().first()->window()->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return documents->documents().isEmpty(); }, 5000));

  // Open from the network window asks for the file; Escape leaves the question.
  ASSERT_TRUE(ShowActive(network));
  PressOn(network, Qt::Key_O, Qt::ControlModifier);
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    // With no site window left to own the dialog, it is searched among all top-level windows.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<QFileDialog*>(top); found && found->isVisible()) dialog = found;
    return dialog != nullptr;
  }, 5000)) << "Ctrl+O asked nothing";
  dialog->reject();

  // A start with no site window brings a site forward, as the first start does.
  delegate_->reopen();
  // Checked without waiting, so reopen() must have made the document by the time it returns. Its
  // window may show a little later.
  ASSERT_EQ(documents->documents().size(), 1);
  QWidget* site = documents->documents().first()->windowControllers().value(0)->window();
  ASSERT_TRUE(QTest::qWaitFor([&] { return site->isVisible(); }, 5000));
  delegate_->reopen();
  EXPECT_EQ(documents->documents().size(), 1) << "a site window that shows comes forward: no second site";

  // Quit from the network window.
  QSignalSpy quitting(delegate_.get(), &VOAppDelegate::willTerminate);
  ASSERT_TRUE(ShowActive(network));
  PressOn(network, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return quitting.count() == 1; }, 5000)) << "Ctrl+Q did not quit";
}

// Every window lies on the screen; an application window on a screen without room beside
// the site window covers neither its options nor its log.
TEST_F(WindowKeys, WindowsFitTheScreenAndLeaveTheSiteWindowsControlsInSight) {
  const QRect screen = window_->screen()->availableGeometry();
  auto* second = new VODocument;
  // This site is handed to the document controller and shown by showWindows(). It keeps the size
  // and place the program gives it, unlike the fixture's window, which SetUp() resizes.
  delegate_->documentController()->addDocument(second);
  second->showWindows();
  auto* site = qobject_cast<VODocumentWindowController*>(second->windowControllers().value(0));
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(ShowActive(site->window()));
  EXPECT_TRUE(screen.contains(site->window()->frameGeometry()))
      << "the site window " << site->window()->frameGeometry().width() << "×" << site->window()->frameGeometry().height()
      << " does not fit " << screen.width() << "×" << screen.height();

  // Child positions are relative to their parents. Mapping them to the screen makes them
  // comparable with the frame of another window.
  auto globalRect = [](const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); };
  const QRect options = globalRect(site->optionsController());
  const QRect log = globalRect(site->logController());
  for (auto show : {&VOAppDelegate::showActivity, &VOAppDelegate::showNetwork, &VOAppDelegate::showPreferences}) {
    // The site window is made active before each command, so the next window to become active is
    // the one the command showed.
    ASSERT_TRUE(ShowActive(site->window()));
    (delegate_.get()->*show)();
    QWidget* shown = QApplication::activeWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return (shown = QApplication::activeWindow()) != site->window(); }, 5000));
    const QRect frame = shown->frameGeometry();
    EXPECT_TRUE(screen.contains(frame)) << shown->objectName().toStdString() << " leaves the screen";
    EXPECT_FALSE(frame.intersects(options)) << shown->objectName().toStdString() << " covers the options";
    EXPECT_FALSE(frame.intersects(log)) << shown->objectName().toStdString() << " covers the log";
  }
  // TearDown() closes the fixture's document alone, so this one is closed here.
  second->close();
}

TEST_F(WindowKeys, ExportLogAsksInTheExportsWordsAndWritesTheTypedFile) {
  for (const char* name : {"a", "b"})
    document_->addLogEntry(Entry(QStringLiteral("id-") + name, QStringLiteral("/") + name + ".html"));
  QTemporaryDir target;
  const QString path = QDir(target.path()).filePath("requests.log");
  activate();
  router_.validate(menuItem("exportLog"));
  // Triggering a disabled action does nothing, so this check gives a clear failure instead of a
  // long wait for a dialog.
  ASSERT_TRUE(menuItem("exportLog")->isEnabled());
  menuItem("exportLog")->trigger();
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    dialog = window_->findChild<QFileDialog*>();
    return dialog && dialog->isVisible();
  }, 5000));
  EXPECT_EQ(dialog->windowTitle(), "Export Request Log");
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Export");
  EXPECT_EQ(dialog->labelText(QFileDialog::FileName), "Export As:");
  auto* message = dialog->findChild<QLabel*>(QStringLiteral("messageLabel"));
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  EXPECT_EQ(message->text(), "Save the site's request log in the common log format.");

  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  ASSERT_TRUE(ShowActive(dialog));
  QTest::mouseClick(name, Qt::LeftButton);
  name->selectAll();
  QTest::keyClicks(name, path);
  // As in the folder test, a completion list may take a Return, so up to three are sent until the
  // dialog has gone.
  for (int i = 0; i < 3 && dialog && dialog->isVisible(); ++i) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : name, Qt::Key_Return);
    (void)QTest::qWaitFor([&] { return !dialog || !dialog->isVisible(); }, 1000);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(path); }, 5000));
  QFile written(path);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  // Two requests make two lines, the last one ended by a line break as well.
  EXPECT_EQ(written.readAll().count('\n'), 2);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs without a display unless the caller has chosen a platform. Like the other variables here,
  // it must be set before the application object is made.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  // Settings and data go to a temporary folder, so the tests neither read nor change those of the
  // person running them. The folder is declared before the application and so outlives it.
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  // Points to a socket that does not exist in the new folder, so connecting to the system bus
  // fails and the tests do not depend on the machine's services.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home.path() + "/no-system-bus").toUtf8());
  // Chromium, on which Qt WebEngine is built, refuses to start as root with its sandbox on, as
  // happens in many containers.
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  VOAppearanceSavvyWebView::PrepareApplication();
  QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  QApplication::setOrganizationName(QStringLiteral("vesk"));
  QApplication::setApplicationName(QStringLiteral("window_keys_test"));
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
