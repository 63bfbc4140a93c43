#include "VODocumentWindowController.hpp"

#include <QAction>
#include <QApplication>
#include <QLoggingCategory>
#include <QTableView>
#include <QMainWindow>
#include <QSplitter>
#include <QStandardPaths>
#include <algorithm>

#include "VODashboardViewController.hpp"
#include "VODocument.hpp"
#include "VOLogViewController.hpp"
#include "VOOptionsViewController.hpp"
#include "VOLogExport.hpp"
#include "VOOptionsTableCellView.hpp"
#include "VOAppearanceSavvyWebView.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "ui/panels.hpp"
#include "ui_VODocumentWindowController.h"

// What the window shows, for a run that wants to watch it (QT_LOGGING_RULES="ostrel.window.info=true").
Q_LOGGING_CATEGORY(lcWindow, "ostrel.window", QtWarningMsg)

namespace {

// The options pane's share of the window's width, and the most it takes by itself.
constexpr double kOptionsFraction = 0.149;
constexpr int kOptionsMaximumWidth = 250;
// The log pane's share of the height beside the options.
constexpr double kLogFraction = 0.3;

// Positions of the panes in their splitters.
constexpr int kOptionsIndex = 0;
constexpr int kLogIndex = 1;

}  // namespace

VODocumentWindowController::VODocumentWindowController(QObject* parent) : ui::WindowController(parent) {
  connect(this, &ui::WindowController::documentChanged, this, &VODocumentWindowController::bindDocument);
}

VODocumentWindowController::~VODocumentWindowController() {
  // The panes let go of the document before the base deletes the window.
  for (const auto& observation : documentObservations_) disconnect(observation);
  if (optionsController_) optionsController_->setDocument(nullptr);
  if (logController_) logController_->setDocument(nullptr);
  if (dashboardController_) dashboardController_->setDocument(nullptr);
}

VODocument* VODocumentWindowController::siteDocument() const { return qobject_cast<VODocument*>(document()); }

QList<QWidget*> VODocumentWindowController::documentBoundControllers() const {
  if (!optionsController_) return {};
  return {optionsController_.data(), dashboardController_.data(), logController_.data()};
}

QSplitter* VODocumentWindowController::primarySplit() const { return ui_ ? ui_->primarySplit : nullptr; }
QSplitter* VODocumentWindowController::secondarySplit() const { return ui_ ? ui_->secondarySplit : nullptr; }

QWidget* VODocumentWindowController::loadWindow() {
  auto* window = new QMainWindow;
  ui_ = std::make_unique<Ui::VODocumentWindowController>();
  ui_->setupUi(window);
  return window;
}

void VODocumentWindowController::windowDidLoad() {
  optionsController_ = new VOOptionsViewController;
  dashboardController_ = new VODashboardViewController;
  logController_ = new VOLogViewController;

  // Options first, then the dashboard above the log.
  ui_->primarySplit->insertWidget(kOptionsIndex, optionsController_);
  ui_->secondarySplit->addWidget(dashboardController_);
  ui_->secondarySplit->addWidget(logController_);

  // The options and the log collapse; the dashboard and the right side never do. The
  // options pane keeps its width when the window grows (the rest takes the difference).
  ui_->primarySplit->setCollapsible(kOptionsIndex, true);
  ui_->primarySplit->setCollapsible(1, false);
  ui_->primarySplit->setStretchFactor(kOptionsIndex, 0);
  ui_->primarySplit->setStretchFactor(1, 1);
  ui_->secondarySplit->setCollapsible(0, false);
  ui_->secondarySplit->setCollapsible(kLogIndex, true);
  ui_->secondarySplit->setStretchFactor(0, 1);
  ui_->secondarySplit->setStretchFactor(kLogIndex, 0);

  const QSize size = window()->size();
  // Its share of the window, or more when its forms need it, up to the most it takes.
  const int optionsMinimum = optionsController_->minimumSizeHint().width();
  const int optionsWidth = std::clamp(std::max(int(size.width() * kOptionsFraction), optionsController_->sizeHint().width()),
                                      optionsMinimum, std::max(kOptionsMaximumWidth, optionsMinimum));
  ui_->primarySplit->setSizes({optionsWidth, size.width() - optionsWidth});
  const int logHeight = int(size.height() * kLogFraction);
  ui_->secondarySplit->setSizes({size.height() - logHeight, logHeight});

  QAbstractItemModel* rows = logController_->tableView()->model();
  auto traceRows = [this, rows] {
    qCInfo(lcWindow).noquote() << "log pane:" << rows->rowCount() << "requests in" << window()->windowTitle();
  };
  connect(rows, &QAbstractItemModel::rowsInserted, this, traceRows);
  connect(rows, &QAbstractItemModel::modelReset, this, traceRows);

  // The options pane makes its controls as the document's sets arrive, after the other
  // panes: the keyboard order is set again each time.
  connect(optionsController_, &VOOptionsViewController::cellsChanged, this, &VODocumentWindowController::orderKeyboardFocus);
  // The dashboard's page view, made when the pane first shows, makes the control that takes
  // its focus when a page first loads.
  connect(dashboardController_, &VODashboardViewController::dashboardViewLoaded, this, [this](QWidget* view) {
    view->installEventFilter(this);
    orderKeyboardFocus();
  });
  orderKeyboardFocus();
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && now->window() == window()) qCInfo(lcWindow).noquote() << "focus:" << now->objectName();
  });

  bindDocument();
  emit windowLoaded(static_cast<QMainWindow*>(window()));
}

namespace {

// The controls of `root` that Tab reaches, in their own order; the parts of a control that
// takes the focus itself (a spin box's text) are left to it.
QList<QWidget*> TabStops(QWidget* root) {
  QList<QWidget*> stops;
  auto takesTab = [](const QWidget* widget) { return bool(widget->focusPolicy() & Qt::TabFocus); };
  for (QWidget* widget = root->nextInFocusChain(); widget && widget != root; widget = widget->nextInFocusChain()) {
    if (!root->isAncestorOf(widget) || !takesTab(widget) || stops.contains(widget)) continue;
    bool inner = false;
    for (QWidget* parent = widget->parentWidget(); parent && parent != root; parent = parent->parentWidget())
      inner = inner || takesTab(parent);
    if (!inner) stops.append(widget);
  }
  return stops;
}

}  // namespace

bool VODocumentWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (dashboardController_ && watched == dashboardController_->dashboardView() && event->type() == QEvent::ChildAdded)
    QMetaObject::invokeMethod(this, &VODocumentWindowController::orderKeyboardFocus, Qt::QueuedConnection);
  return ui::WindowController::eventFilter(watched, event);
}

void VODocumentWindowController::orderKeyboardFocus() {
  if (!optionsController_) return;
  // As the window reads: the options (the list, then each row's controls), the dashboard,
  // the log's search and its table.
  QList<QWidget*> order{optionsController_->optionsTable()};
  for (int row = 0; row < optionsController_->optionsTable()->model()->rowCount(); ++row)
    if (QWidget* cell = optionsController_->cellForRow(row)) order += TabStops(cell);
  // The page view takes the focus through the control it makes for its page, once it has one.
  order += TabStops(dashboardController_);
  order += TabStops(logController_);
  order.removeIf([](const QWidget* widget) { return widget->focusPolicy() == Qt::NoFocus; });
  for (int i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void VODocumentWindowController::bindDocument() {
  for (const auto& observation : documentObservations_) disconnect(observation);
  documentObservations_.clear();
  VODocument* site = siteDocument();
  if (site) {
    // The title carries the published address, so it follows the address as well as serving.
    documentObservations_ = {
        connect(site, &VODocument::servingChanged, this, &ui::WindowController::synchronizeWindowTitleWithDocumentName),
        connect(site, &VODocument::fileServerChanged, this,
                &ui::WindowController::synchronizeWindowTitleWithDocumentName),
    };
  }
  if (!optionsController_) return;
  optionsController_->setDocument(site);
  logController_->setDocument(site);
  dashboardController_->setDocument(site);
  synchronizeWindowTitleWithDocumentName();
}

QString VODocumentWindowController::windowTitleForDocumentDisplayName(const QString& displayName) const {
  VODocument* site = siteDocument();
  const bool serving = site && site->serving();
  const QString format =
      foundation::LocalizedString(serving ? QStringLiteral("document.displayname.serving") : QStringLiteral("document.displayname"));
  const QString title = foundation::Format(format, {displayName, site ? site->fileServer() : QString()});
  qCInfo(lcWindow).noquote() << "title:" << title;
  return title;
}

QStringList VODocumentWindowController::restorableStateKeyPaths() const {
  return ui::WindowController::restorableStateKeyPaths() + QStringList{QStringLiteral("self.optionsController.optionsSelection")};
}

bool VODocumentWindowController::isOptionsPanelCollapsed() const {
  return ui_ && ui_->primarySplit->sizes().value(kOptionsIndex) == 0;
}

bool VODocumentWindowController::isLogPanelCollapsed() const {
  return ui_ && ui_->secondarySplit->sizes().value(kLogIndex) == 0;
}

bool VODocumentWindowController::validateAction(const QString& action) const {
  if (!ui_) return false;
  if (action == QLatin1String("performClose")) return true;
  if (action == QLatin1String("browse") || action == QLatin1String("clearLog") || action == QLatin1String("exportLog")) {
    VODocument* site = siteDocument();
    return site && site->validateAction(action);
  }
  if (action == QLatin1String("toggleOptionsPanel")) return ui_->primarySplit->isCollapsible(kOptionsIndex);
  if (action == QLatin1String("toggleLogPanel")) return ui_->secondarySplit->isCollapsible(kLogIndex);
  return false;
}

bool VODocumentWindowController::validateUserInterfaceItem(QAction* item) {
  const QString action = item->objectName();
  const bool enabled = validateAction(action);
  if (enabled && item->isCheckable()) {
    item->setChecked(action == QLatin1String("toggleOptionsPanel") ? !isOptionsPanelCollapsed() : !isLogPanelCollapsed());
  }
  return enabled;
}

void VODocumentWindowController::toggleOptionsPanel() {
  if (validateAction(QStringLiteral("toggleOptionsPanel"))) toggle(ui_->primarySplit, kOptionsIndex, &optionsKeptSize_);
}

void VODocumentWindowController::toggleLogPanel() {
  if (validateAction(QStringLiteral("toggleLogPanel"))) toggle(ui_->secondarySplit, kLogIndex, &logKeptSize_);
}

void VODocumentWindowController::toggle(QSplitter* split, int index, int* keptSize) {
  QList<int> sizes = split->sizes();
  const int other = index == 0 ? 1 : 0;
  const int total = sizes[index] + sizes[other];
  if (sizes[index] > 0) {
    *keptSize = sizes[index];
    sizes[index] = 0;
  } else {
    // Back at the size it had; a pane that was collapsed when the window came back gets
    // its share of the window.
    const double fraction = index == kOptionsIndex && split == ui_->primarySplit ? kOptionsFraction : kLogFraction;
    sizes[index] = *keptSize > 0 ? std::min(*keptSize, total) : int(total * fraction);
  }
  sizes[other] = total - sizes[index];
  split->setSizes(sizes);
}

void VODocumentWindowController::browse() {
  if (VODocument* site = siteDocument()) site->browse();
}

void VODocumentWindowController::clearLog() {
  if (VODocument* site = siteDocument()) site->clearLog();
}

void VODocumentWindowController::exportLog() {
  VODocument* site = siteDocument();
  if (!site) return;
  auto exporter = std::make_shared<VOLogExport>(site->exportLog());
  QStringList patterns;
  for (const QString& type : VOLogExport::allowedFileTypes()) patterns.append(QStringLiteral("*.") + type);
  const QString filter = foundation::LocalizedString(QStringLiteral("export.log.filter")) + QStringLiteral(" (") +
                         patterns.join(u' ') + u')';
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  QPointer<VODocument> document = site;
  using foundation::LocalizedString;
  const ui::SavePanelTexts texts{LocalizedString(QStringLiteral("export.log.title")),
                                 LocalizedString(QStringLiteral("export.log.prompt")),
                                 LocalizedString(QStringLiteral("export.log.label")),
                                 LocalizedString(QStringLiteral("export.log.message"))};
  ui::Panels::Current().askForSavePath(
      window(), folder + u'/' + exporter->proposedFileName(), filter,
      [exporter, document](const QString& path) {
        if (path.isEmpty()) {
          exporter->cancel();
          return;
        }
        const foundation::Error error = exporter->finish(path);
        if (error && document) document->presentError(error);
      },
      texts);
}
