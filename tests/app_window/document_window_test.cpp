// The document window: the title follows the document's serving, each pane collapses and
// comes back through its menu action, and the window comes back with its options selection
// and its collapsed pane.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QMainWindow>
#include <QSplitter>
#include <QTest>
#include <QWebEngineView>
#include <QWindow>
#include <memory>

#include "VOAppearanceSavvyWebView.hpp"
#include "VODashboardViewController.hpp"
#include "VODocument.hpp"
#include "VODocumentWindowController.hpp"
#include "VOLogViewController.hpp"
#include "VOOptionsViewController.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "ui/action_router.hpp"
#include "ui/panels.hpp"

namespace {

// The title as set on the window: the edited mark's place right after the name.
QString Title(const char* key, const QString& name, const QString& url) {
  // Qt shows "[*]" as an asterisk on a modified window and as nothing otherwise, but windowTitle()
  // returns it as it was set, so the expected text must carry it too.
  return foundation::Format(foundation::LocalizedString(QString::fromLatin1(key)), {name + QStringLiteral("[*]"), url});
}

// A document with its window, made the way the application makes it.
struct SiteWindow {
  SiteWindow() : document(std::make_unique<VODocument>()) {
    // The maker has to be in place before makeWindowControllers runs, since that call is what puts
    // the controller into the document's list.
    VODocument::SetWindowControllerMaker([] { return new VODocumentWindowController; });
    document->makeWindowControllers();
    // value(0) gives null for an empty list, where an index would go out of bounds; the first test
    // below checks for that null.
    controller = qobject_cast<VODocumentWindowController*>(document->windowControllers().value(0));
  }
  // The maker is static and would outlast this object, so it is taken away again for the next
  // test.
  ~SiteWindow() { VODocument::SetWindowControllerMaker({}); }
  QWidget* show() {
    QWidget* window = controller->window();
    window->show();
    // Activated as well as shown, because the tests that work through an ActionRouter never tell
    // it which window to act on.
    window->activateWindow();
    (void)QTest::qWaitForWindowExposed(window);
    return window;
  }

  std::unique_ptr<VODocument> document;
  // Borrowed from the document's list of controllers; nothing in this struct deletes it.
  VODocumentWindowController* controller = nullptr;
};

TEST(DocumentWindow, IsTheDocumentsOneWindowWithItsThreePanes) {
  SiteWindow site;
  ASSERT_EQ(site.document->windowControllers().size(), 1);
  ASSERT_NE(site.controller, nullptr);
  // Called for its effect alone: the window is made before its panes are asked for.
  site.controller->window();
  EXPECT_EQ(site.controller->optionsController()->document(), site.document.get());
  EXPECT_EQ(site.controller->logController()->document(), site.document.get());
  EXPECT_EQ(site.controller->dashboardController()->document(), site.document.get());
  // Options | (dashboard / log).
  EXPECT_EQ(site.controller->primarySplit()->widget(0), site.controller->optionsController());
  EXPECT_EQ(site.controller->primarySplit()->widget(1), site.controller->secondarySplit());
  EXPECT_EQ(site.controller->secondarySplit()->widget(0), site.controller->dashboardController());
  EXPECT_EQ(site.controller->secondarySplit()->widget(1), site.controller->logController());
}

// The web engine starts for a window that shows, never for one that is only made (a site
// restored hidden, a window that has not shown yet).
TEST(DocumentWindow, MakesItsWebViewOnlyWhenItShows) {
  SiteWindow site;
  QWidget* window = site.controller->window();
  // One turn of the event loop, so that a web view whose making was merely postponed would be
  // found by the checks below as well.
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->findChildren<QWebEngineView*>().isEmpty());
  EXPECT_EQ(site.controller->dashboardController()->dashboardView(), nullptr);
  site.show();
  const QList<QWebEngineView*> views = window->findChildren<QWebEngineView*>();
  ASSERT_EQ(views.size(), 1);
  EXPECT_EQ(static_cast<QWebEngineView*>(site.controller->dashboardController()->dashboardView()), views.first());
}

TEST(DocumentWindow, TitleSwitchesWithServingAndFollowsTheAddress) {
  SiteWindow site;
  QWidget* window = site.controller->window();
  const QString name = site.document->displayName();
  const QString idle = Title("document.displayname", name, {});
  EXPECT_EQ(window->windowTitle(), idle);

  // Each step starts from the state the one before left: serving begins, the address changes while
  // serving, an empty address ends it, and serving begins again. The last address keeps its ":80",
  // so the title shows the address as given even with the default port.
  const struct {
    QString fileServer;
    QString title;
  } steps[] = {
      {"http://127.0.0.1:8080/", Title("document.displayname.serving", name, "http://127.0.0.1:8080/")},
      {"http://127.0.0.1:9090/", Title("document.displayname.serving", name, "http://127.0.0.1:9090/")},
      {"", idle},
      {"http://site.example:80/", Title("document.displayname.serving", name, "http://site.example:80/")},
  };
  for (const auto& step : steps) {
    site.document->setFileServer(step.fileServer);
    EXPECT_EQ(window->windowTitle(), step.title) << step.fileServer.toStdString();
  }
  // What the window system shows once the document is edited: the mark on the name, not
  // glued to the address.
  site.document->setFileServer("http://127.0.0.1:8080/");
  // Any change to a setting would do here; it is made to turn the document into an edited one.
  site.document->localPortSet()->setPort(8080);
  ASSERT_TRUE(site.document->isDocumentEdited());
  // The window was never shown, so it has no native window yet and windowHandle() would be null;
  // winId() makes one.
  window->winId();
  // The native title has the placeholder already resolved, so the name is followed by a plain "*"
  // here, unlike in windowTitle() above.
  EXPECT_EQ(window->windowHandle()->title(),
            foundation::Format(foundation::LocalizedString("document.displayname.serving"), {name + "*", "http://127.0.0.1:8080/"}));
  site.document->setFileServer("");
  // The two forms differ, so the title says whether the site is served.
  EXPECT_NE(Title("document.displayname.serving", name, "http://x/"), Title("document.displayname", name, "http://x/"));

  // A window that is gone no longer follows its document.
  delete site.controller->window();
  // There is nothing to compare afterwards: the check is that this change no longer reaches the
  // deleted window, which a connection left behind would do.
  site.document->setFileServer("http://127.0.0.1:7070/");
}

TEST(DocumentWindow, EachPaneCollapsesAndComesBackThroughItsMenuAction) {
  SiteWindow site;
  ui::ActionRouter router;
  QWidget* window = site.show();
  ASSERT_EQ(QApplication::activeWindow(), window);

  // The pane number is the widget's place in its splitter: options come first in the primary
  // split, the log second in the secondary one.
  const struct {
    const char* action;
    QSplitter* split;
    int pane;
  } panes[] = {
      {"toggleOptionsPanel", site.controller->primarySplit(), 0},
      {"toggleLogPanel", site.controller->secondarySplit(), 1},
  };
  for (const auto& pane : panes) {
    SCOPED_TRACE(pane.action);
    QAction* action = router.addAction(QString::fromLatin1(pane.action), QString::fromLatin1(pane.action));
    action->setCheckable(true);
    // Validation decides whether the action is enabled and ticked. It has to come first, because
    // Qt ignores trigger() on a disabled action.
    router.validate(action);
    ASSERT_TRUE(action->isEnabled());
    EXPECT_TRUE(action->isChecked());
    // All sizes of the splitter are kept, so the comparison after reopening also covers the
    // neighbour that had grown into the free space.
    const QList<int> before = pane.split->sizes();
    ASSERT_GT(before[pane.pane], 0);

    action->trigger();
    EXPECT_EQ(pane.split->sizes()[pane.pane], 0);
    // Qt flips the tick of a checkable action on trigger() by itself, so the router validates
    // again before the tick is read.
    router.validate(action);
    EXPECT_FALSE(action->isChecked());

    action->trigger();
    EXPECT_EQ(pane.split->sizes(), before);
    router.validate(action);
    EXPECT_TRUE(action->isChecked());
  }
  // The window controller validates only its own actions.
  EXPECT_FALSE(site.controller->validateAction(QStringLiteral("browse")));
}

// Answers the save question with a path chosen beforehand (empty: the person cancels).
class SavePanels : public ui::Panels {
 public:
  // Becomes the current panels for as long as it lives. The destructor sets none rather than the
  // ones before, so these objects must not overlap; the tests keep each in a block of its own.
  explicit SavePanels(QString path) : path_(std::move(path)) { ui::Panels::SetCurrent(this); }
  ~SavePanels() override { ui::Panels::SetCurrent(nullptr); }
  void askForSavePath(QWidget*, const QString& suggested, const QString& filter,
                      std::function<void(const QString&)> answer, const ui::SavePanelTexts&) override {
    suggestedPath = suggested;
    offeredFilter = filter;
    // Answers before returning, so a test can look at the written file or the errors right after
    // trigger().
    answer(path_);
  }
  void presentError(QWidget*, const foundation::Error& error, std::function<void()> done) override {
    errors.append(error);
    // The callback may be empty, and calling an empty std::function would throw.
    if (done) done();
  }
  QString suggestedPath, offeredFilter;
  QList<foundation::Error> errors;

 private:
  QString path_;
};

// The path serves as the request's identifier too, so entries meant to be different need different
// paths. The time is fixed, which leaves the order of adding as the only order between two of
// them.
std::shared_ptr<VOLogEntry> Request(const char* path) {
  protobuf::LogEntry message;
  message.set_status(200);
  message.set_method(protobuf::LogEntry::GET);
  message.set_path(path);
  message.set_remote_address("127.0.0.1:40000");
  message.set_proto("HTTP/1.1");
  message.set_time_stamp(1700000000);
  message.set_request_id(path);
  return std::make_shared<VOLogEntry>(message);
}

TEST(DocumentWindow, TheLogsMenuActionsActOnTheWindowsDocument) {
  SiteWindow site;
  ui::ActionRouter router;
  site.show();
  QAction* clear = router.addAction(QStringLiteral("clearLog"), QStringLiteral("Clear"));
  QAction* exportLog = router.addAction(QStringLiteral("exportLog"), QStringLiteral("Export"));
  router.validateAll();
  EXPECT_FALSE(clear->isEnabled());  // nothing to clear or export yet
  EXPECT_FALSE(exportLog->isEnabled());

  site.document->addLogEntry(Request("/first.html"));
  site.document->addLogEntry(Request("/second.html"));
  // The actions were disabled while the log was empty; without another validation the triggers
  // below would do nothing.
  router.validateAll();
  ASSERT_TRUE(exportLog->isEnabled());

  QTemporaryDir folder;
  {
    // Braces are needed: with round brackets this line would declare a function instead of making
    // an object.
    SavePanels cancelled{QString()};
    exportLog->trigger();
    EXPECT_TRUE(cancelled.suggestedPath.endsWith(".log"));
    EXPECT_TRUE(cancelled.offeredFilter.contains("*.log"));
    EXPECT_TRUE(QDir(folder.path()).isEmpty());
  }
  {
    SavePanels chosen(folder.filePath("requests.log"));
    exportLog->trigger();
    QFile written(folder.filePath("requests.log"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = written.readAll().split('\n');
    // At least two, since a newline after the last entry leaves an empty third piece.
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains("/first.html"));
    EXPECT_TRUE(lines[1].contains("/second.html"));
  }
  {
    // The folders on this path do not exist, so the file cannot be opened and the failure must
    // arrive through presentError, exactly once.
    SavePanels unwritable(folder.filePath("no/such/folder/requests.log"));
    exportLog->trigger();
    EXPECT_EQ(unwritable.errors.size(), 1);
  }

  router.validate(clear);
  ASSERT_TRUE(clear->isEnabled());
  clear->trigger();
  EXPECT_TRUE(site.document->log().isEmpty());
}

TEST(DocumentWindow, UndoAndRedoNameTheSiteChangeTheyWouldTake) {
  SiteWindow site;
  ui::ActionRouter router;
  site.show();
  QAction* undo = router.addAction(QStringLiteral("undo"), QStringLiteral("Undo"));
  QAction* redo = router.addAction(QStringLiteral("redo"), QStringLiteral("Redo"));
  site.document->localPortSet()->setPort(8123);
  QCoreApplication::processEvents();  // the change's undo group closes with the event-loop turn
  router.validateAll();
  EXPECT_TRUE(undo->isEnabled());
  EXPECT_EQ(undo->text(), "Undo Change Local Port");
  EXPECT_FALSE(redo->isEnabled());
  undo->trigger();
  router.validateAll();
  // With nothing left to undo, the text falls back to the bare word and the change's name moves
  // over to redo.
  EXPECT_EQ(undo->text(), "Undo");
  EXPECT_TRUE(redo->isEnabled());
  EXPECT_EQ(redo->text(), "Redo Change Local Port");
}

TEST(DocumentWindow, ComesBackWithItsOptionsSelectionAndCollapsedLog) {
  QVariantMap state;
  QList<int> selection;
  {
    // The block destroys this first site before the second is made, so the encoded state and the
    // expected selection are all that pass between them.
    SiteWindow site;
    site.document->addActiveOptionSet(QStringLiteral("password"));
    site.document->addActiveOptionSet(QStringLiteral("nat"));
    site.show();
    VOOptionsViewController* options = site.controller->optionsController();
    // Row 2 is selected next, so there must be at least three rows. The selection leaves out row 1
    // to show that separate rows are kept, not just a range.
    ASSERT_GE(options->optionsTable()->model()->rowCount(), 3);
    options->setOptionsSelection({0, 2});
    selection = options->optionsSelection();
    ASSERT_EQ(selection, QList<int>({0, 2}));
    site.controller->toggleLogPanel();
    ASSERT_TRUE(site.controller->isLogPanelCollapsed());
    state = site.controller->encodeRestorableState();
  }

  SiteWindow site;
  // The same option sets as before, in the same order; otherwise the saved rows 0 and 2 would
  // stand for other options or for none.
  site.document->addActiveOptionSet(QStringLiteral("password"));
  site.document->addActiveOptionSet(QStringLiteral("nat"));
  site.controller->restoreState(state);
  (void)QTest::qWaitForWindowExposed(site.controller->window());
  EXPECT_EQ(site.controller->optionsController()->optionsSelection(), selection);
  EXPECT_TRUE(site.controller->isLogPanelCollapsed());
  EXPECT_FALSE(site.controller->isOptionsPanelCollapsed());
  // The collapsed log comes back with its share of the window.
  site.controller->toggleLogPanel();
  // Being merely open is not enough: a log restored as collapsed could reopen with no height.
  EXPECT_GT(site.controller->secondarySplit()->sizes()[1], 0);
}

}  // namespace
