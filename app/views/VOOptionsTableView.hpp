#pragma once
// The table of the options pane: a list whose rows are option-set cells (index widgets),
// each row as tall as its cell. Whether a drop is taken, and what it does, is the
// controller's (dropValidator, dropHandler); the view only reports the drag and its source.
#include <QListView>
#include <functional>

class VOOptionsTableView : public QListView {
  Q_OBJECT

 public:
  // What a drop would do: the operation (none refuses) and the row it targets (-1: the
  // whole table).
  struct DropTarget {
    Qt::DropAction operation = Qt::IgnoreAction;
    int row = -1;
  };
  using DropValidator = std::function<DropTarget(const QMimeData* data, QObject* source, int proposedRow)>;
  using DropHandler = std::function<bool(const QMimeData* data, int row)>;

  explicit VOOptionsTableView(QWidget* parent = nullptr);

  void setDropValidator(DropValidator validator) { validator_ = std::move(validator); }
  void setDropHandler(DropHandler handler) { handler_ = std::move(handler); }
  // Lays the rows out again after a cell changed its height.
  void cellDidChangeSize(const QModelIndex& index);
  // Lays every row out again once new cells are shown (their wrapped texts know their
  // height only then).
  void relayoutRows() { scheduleDelayedItemsLayout(); }
  // The row a drop targets, drawn while a drag is over the table; -2 when none.
  int dropTargetRow() const { return dropTargetRow_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool validate(QDropEvent* event);

  DropValidator validator_;
  DropHandler handler_;
  int dropTargetRow_ = -2;
};
