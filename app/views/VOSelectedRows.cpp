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
  // One range per run of neighbouring rows: a selection of every row is one range.
  QItemSelection selection;
  const int lastColumn = model->columnCount() - 1;
  for (qsizetype first = 0; first < rows.size();) {
    qsizetype last = first;
    while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1) ++last;
    selection.append(QItemSelectionRange(model->index(rows[first], 0), model->index(rows[last], lastColumn)));
    first = last + 1;
  }
  selecting_ = true;
  view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  selecting_ = false;
  if (rows == rows_) return false;
  rows_ = std::move(rows);
  return true;
}

void VOSelectedRows::update() {
  // Read by ranges: listing every selected cell of a large selection costs a cell per column.
  QList<int> rows;
  for (const QItemSelectionRange& range : view_->selectionModel()->selection()) {
    for (int row = range.top(); row <= range.bottom(); ++row) rows.append(row);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows == rows_) return;
  rows_ = std::move(rows);
  emit rowsChanged(rows_);
}
