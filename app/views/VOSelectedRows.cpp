#include "VOSelectedRows.hpp"

#include <QAbstractItemView>
#include <QItemSelectionModel>

VOSelectedRows::VOSelectedRows(QAbstractItemView* view) : QObject(view), view_(view) {
  connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!selecting_) update();
  });
}

bool VOSelectedRows::select(QList<int> rows) {
  QAbstractItemModel* model = view_->model();
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  rows.removeIf([model](int row) { return row < 0 || row >= model->rowCount(); });
  QItemSelection selection;
  for (int row : rows) selection.select(model->index(row, 0), model->index(row, model->columnCount() - 1));
  selecting_ = true;
  view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  selecting_ = false;
  if (rows == rows_) return false;
  rows_ = std::move(rows);
  return true;
}

void VOSelectedRows::update() {
  QList<int> rows;
  for (const QModelIndex& index : view_->selectionModel()->selectedIndexes()) rows.append(index.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows == rows_) return;
  rows_ = std::move(rows);
  emit rowsChanged(rows_);
}
