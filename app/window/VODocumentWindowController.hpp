#pragma once
// The window of one site document: the options pane on the left, and on the right the
// dashboard above the request log, each in a splitter the person can drag.
//
//   document->addWindowController(new VODocumentWindowController);   // makeWindowControllers
//   document->showWindows();
//
// - The title is the document's name, or its name and the published address while the
//   document serves ("document.displayname" / "document.displayname.serving"), and follows
//   the document as it starts and stops serving.
// - The options and the log pane collapse and come back (toggleOptionsPanel,
//   toggleLogPanel; their menu items are checked while the pane shows).
// - The window's state keeps the splitters and the options pane's selection.
// - Tab goes through the panes as the window reads (options, dashboard, the log's search,
//   the log), and out of the log's table again.
//
// The panes get the controller's document when the window loads and whenever it changes;
// they let go of it when the controller goes. Main thread only.
#include <QList>
#include <QPointer>
#include <QStringList>
#include <memory>

#include "VODashboardViewController.hpp"
#include "VOLogViewController.hpp"
#include "VOOptionsViewController.hpp"
#include "ui/window_controller.hpp"

class QAction;
class QMainWindow;
class QSplitter;
class QWidget;
class VODocument;
namespace Ui {
class VODocumentWindowController;
}

class VODocumentWindowController : public ui::WindowController {
  Q_OBJECT
  Q_PROPERTY(VOOptionsViewController* optionsController READ optionsController)

 public:
  explicit VODocumentWindowController(QObject* parent = nullptr);
  ~VODocumentWindowController() override;

  VODocument* siteDocument() const;

  // The panes; none until the window loads.
  VOOptionsViewController* optionsController() const { return optionsController_; }
  VODashboardViewController* dashboardController() const { return dashboardController_; }
  VOLogViewController* logController() const { return logController_; }
  // The panes that show the document: options, dashboard, log.
  QList<QWidget*> documentBoundControllers() const;
  // Options | (dashboard / log), and dashboard / log.
  QSplitter* primarySplit() const;
  QSplitter* secondarySplit() const;

  QString windowTitleForDocumentDisplayName(const QString& displayName) const override;
  QStringList restorableStateKeyPaths() const override;

  // Whether the options (log) pane is collapsed now.
  bool isOptionsPanelCollapsed() const;
  bool isLogPanelCollapsed() const;

  // True for performClose; for toggleOptionsPanel and toggleLogPanel while their pane can
  // collapse; the document's own actions (browse, clearLog, exportLog) as the document
  // decides; false for every other action.
  bool validateAction(const QString& action) const;
  Q_INVOKABLE bool validateUserInterfaceItem(QAction* item);

 public slots:
  // Collapses the pane, or brings it back at the size it had.
  void toggleOptionsPanel();
  void toggleLogPanel();
  // The document's actions from the menu: open the site in the browser, empty the log.
  void browse();
  void clearLog();
  // Asks where to save the log as it is now and writes it there; a failure is shown on the
  // window, a cancelled question writes nothing.
  void exportLog();

 signals:
  // The window exists and holds its panes (the application gives it its menu bar).
  void windowLoaded(QMainWindow* window);

 protected:
  QWidget* loadWindow() override;
  void windowDidLoad() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void bindDocument();
  // Tab goes through the panes as the window reads: options, dashboard, search, log.
  void orderKeyboardFocus();
  void toggle(QSplitter* split, int index, int* keptSize);

  std::unique_ptr<Ui::VODocumentWindowController> ui_;
  QPointer<VOOptionsViewController> optionsController_;
  QPointer<VODashboardViewController> dashboardController_;
  QPointer<VOLogViewController> logController_;
  QList<QMetaObject::Connection> documentObservations_;
  int optionsKeptSize_ = 0;  // the options pane's width before it collapsed
  int logKeptSize_ = 0;      // the log pane's height before it collapsed
};
