/*
 * Shows a list whose rows are drawn by widgets laid over them, and passes drag and drop decisions
 * to two callbacks. The delegate gives each row the height of its widget and paints only the
 * selection tint beneath it. Every drag event goes through validate, which stores the validator's
 * answer in dropTargetRow_; paintEvent frames that target, and dropEvent hands it to the handler.
 * Leaving or dropping clears it.
 */
#include "VOOptionsTableView.hpp"

#include <QDragEnterEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

// Rows as tall as their cells; a selected row is tinted under its cell.
class CellDelegate : public QStyledItemDelegate {
 public:
  explicit CellDelegate(QListView* view) : QStyledItemDelegate(view), view_(view) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (QWidget* cell = view_->indexWidget(index)) {
      // Wrapped texts (a long folder path, an error) need the row's width to tell their height.
      const int width = view_->viewport()->width();
      // A cell with wrapped text is asked for its height at the viewport's width; others give
      // their plain size hint. The minimum below keeps a row from being squeezed under what its
      // cell needs.
      const int height = cell->hasHeightForWidth() ? cell->heightForWidth(width) : cell->sizeHint().height();
      return QSize(width, std::max(height, cell->minimumSizeHint().height()));
    }
    return QStyledItemDelegate::sizeHint(option, index);
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    // The base class is not called, so the model's title is never painted behind the cell, where
    // it would show through.
    if (!(option.state & QStyle::State_Selected)) return;
    QColor tint = option.palette.color(QPalette::Highlight);
    tint.setAlpha(70);
    painter->fillRect(option.rect, tint);
  }

 private:
  QListView* view_;
};

}  // namespace

VOOptionsTableView::VOOptionsTableView(QWidget* parent) : QListView(parent) {
  setItemDelegate(new CellDelegate(this));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(false);
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(false);
  setDragDropMode(QAbstractItemView::DragDrop);
  setDefaultDropAction(Qt::CopyAction);
}

void VOOptionsTableView::cellDidChangeSize(const QModelIndex& index) {
  // The view listens to its delegate's sizeHintChanged and lays its items out again, which asks
  // sizeHint for the new height.
  if (auto* delegate = qobject_cast<QStyledItemDelegate*>(itemDelegate())) emit delegate->sizeHintChanged(index);
}

bool VOOptionsTableView::validate(QDropEvent* event) {
  const QModelIndex over = indexAt(event->position().toPoint());
  // Without a validator the default target is used, whose operation is IgnoreAction, so the drop
  // is refused.
  const DropTarget target =
      validator_ ? validator_(event->mimeData(), event->source(), over.isValid() ? over.row() : -1) : DropTarget();
  if (target.operation == Qt::IgnoreAction) {
    dropTargetRow_ = -2;
    event->ignore();
  } else {
    dropTargetRow_ = target.row;
    event->setDropAction(target.operation);
    event->accept();
  }
  viewport()->update();
  return event->isAccepted();
}

void VOOptionsTableView::dragEnterEvent(QDragEnterEvent* event) { validate(event); }

void VOOptionsTableView::dragMoveEvent(QDragMoveEvent* event) { validate(event); }

void VOOptionsTableView::dragLeaveEvent(QDragLeaveEvent* event) {
  dropTargetRow_ = -2;
  viewport()->update();
  event->accept();
}

void VOOptionsTableView::dropEvent(QDropEvent* event) {
  // The drop is checked again rather than relying on the last move, so the row matches the data
  // and position of this very event.
  const bool accepted = validate(event);
  // Copied before the field is reset, because the handler still needs the row while the frame must
  // already be gone.
  const int row = dropTargetRow_;
  dropTargetRow_ = -2;
  viewport()->update();
  if (!accepted || !handler_) return;
  handler_(event->mimeData(), row);
}

void VOOptionsTableView::paintEvent(QPaintEvent* event) {
  QListView::paintEvent(event);
  if (dropTargetRow_ == -2) return;
  QPainter painter(viewport());
  painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
  const QRect target = dropTargetRow_ >= 0 ? visualRect(model()->index(dropTargetRow_, 0)) : viewport()->rect();
  // The pen is 2 pixels wide and centred on the line, so insetting the rectangle by 1 keeps the
  // frame inside the row or viewport instead of being clipped at its edge.
  painter.drawRect(target.adjusted(1, 1, -1, -1));
}
