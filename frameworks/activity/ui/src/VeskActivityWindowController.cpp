/*
 * Presents the activities of one activity controller in a tree window, which is built on the first
 * call to window(). The outline model exists from construction and receives its activity
 * controller through setActivityController, called directly or by setDataSource, so that may
 * happen before or after the window is made. windowDidLoad connects the tree to the model once;
 * from then on inserted top-level rows and model resets go through presentGroups, which spans and
 * expands each group.
 */
#include "VeskActivityUI/VeskActivityWindowController.hpp"

#include <QFontMetricsF>
#include <QHeaderView>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "VeskActivity/VeskActivityDataSource.hpp"
#include "VeskActivityUI/VeskActivityOutlineModel.hpp"
#include "foundation/localized_string.hpp"
#include "ui_VeskActivityWindowController.h"

extern "C" {
const char VeskActivityWindowControllerIdentifier[] = "VeskActivityWindowController";
}

namespace {

// Group rows keep the tree's own height; history rows are statusRowHeight high.
class RowHeightDelegate : public QStyledItemDelegate {
 public:
  RowHeightDelegate(const VeskActivityWindowController* controller, QObject* parent)
      : QStyledItemDelegate(parent), controller_(controller) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The width stays as the base class computed it. statusRowHeight is fractional while QSize
    // holds whole pixels, hence the rounding.
    if (!VeskActivityOutlineModel::IsActivity(index)) size.setHeight(qRound(controller_->statusRowHeight()));
    return size;
  }

 private:
  const VeskActivityWindowController* controller_;
};

}  // namespace

VeskActivityWindowController::VeskActivityWindowController(QObject* parent)
    : QObject(parent), model_(new VeskActivityOutlineModel(this)) {}

// The window is made without a parent, so no object tree deletes it. It goes here, in the
// destructor body, while the model it shows and the controller its delegate points to still exist.
VeskActivityWindowController::~VeskActivityWindowController() { delete window_.data(); }

void VeskActivityWindowController::setActivityController(VeskActivityController* activityController) {
  if (activity_controller_ == activityController) return;
  // Without this, the end of a replaced controller would still run the lambda below and clear its
  // successor.
  if (activity_controller_) disconnect(activity_controller_, &QObject::destroyed, this, nullptr);
  activity_controller_ = activityController;
  if (activityController) {
    connect(activityController, &QObject::destroyed, this, [this] {
      activity_controller_ = nullptr;
      model_->setActivityController(nullptr);
      emit activityControllerChanged(nullptr);
    });
  }
  model_->setActivityController(activityController);
  emit activityControllerChanged(activityController);
}

void VeskActivityWindowController::setDataSource(QObject* document) {
  // A document that is null or does not implement VeskActivityDataSource gives a null source,
  // which clears the controller instead of keeping the previous one.
  auto* source = dynamic_cast<VeskActivityDataSource*>(document);
  setActivityController(source ? source->activityController() : nullptr);
}

QWidget* VeskActivityWindowController::window() {
  if (!window_) {
    window_ = new QWidget(nullptr, Qt::Window);
    ui_ = std::make_unique<Ui::VeskActivityWindowController>();
    ui_->setupUi(window_);
    windowDidLoad();
  }
  return window_;
}

QTreeView* VeskActivityWindowController::activityOutlineView() const {
  // ui_ is filled only together with the window, so it must not be read before that.
  return window_ ? ui_->activityOutlineView : nullptr;
}

void VeskActivityWindowController::windowDidLoad() {
  window_->setObjectName(QLatin1String(VeskActivityWindowControllerIdentifier));
  window_->setWindowTitle(foundation::LocalizedString(QStringLiteral("activitywindow.title")));
  // Utility windows stay out of a shell's list of document windows.
  window_->setProperty("excludedFromWindowsMenu", true);

  QTreeView* view = ui_->activityOutlineView;
  // A history row is as high as one line of the tree's text needs, and never lower than
  // the height it had before the window existed.
  const double line = QFontMetricsF(view->font()).height() +
                      2 * view->style()->pixelMetric(QStyle::PM_FocusFrameVMargin, nullptr, view);
  // Rounded up so that text is not cut: a line of 17.3 pixels asks for 18. This is settled before
  // the delegate that uses it is installed.
  status_row_height_ = std::max(kDefaultStatusRowHeight, std::ceil(line));

  view->setItemDelegate(new RowHeightDelegate(this, view));
  view->setModel(model_);
  // Needs the model set above, because the header has no sections without one.
  view->header()->setSectionResizeMode(VeskActivityOutlineModel::DateColumn, QHeaderView::ResizeToContents);
  view->header()->setStretchLastSection(true);
  // Connected after setModel, so the tree's own slot has taken in the rows before they are
  // expanded. Insertions below a group have a valid parent and need nothing here.
  connect(model_, &QAbstractItemModel::rowsInserted, view, [this](const QModelIndex& parent, int first, int last) {
    if (!parent.isValid()) presentGroups(first, last);
  });
  // A reset discards the tree's expanded and spanned rows, so all groups are presented again. An
  // empty model gives the range 0 to -1, for which the loop does nothing.
  connect(model_, &QAbstractItemModel::modelReset, view, [this] { presentGroups(0, model_->rowCount() - 1); });
  presentGroups(0, model_->rowCount() - 1);
}

void VeskActivityWindowController::presentGroups(int first, int last) {
  QTreeView* view = ui_->activityOutlineView;
  for (int row = first; row <= last; ++row) {
    view->setFirstColumnSpanned(row, QModelIndex(), true);
    view->expand(model_->index(row, 0));
  }
}

void VeskActivityWindowController::showWindow() {
  QWidget* shown = window();
  shown->show();
  // show() alone can leave a window that is already open behind others.
  shown->raise();
  shown->activateWindow();
}
