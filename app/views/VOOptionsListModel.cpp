/*
 * Holds a flat list of set pointers, which it does not own, and presents it to Qt's views as rows,
 * titles and drag data. The rows change only in setSets, which wraps each change in the begin/end
 * calls that keep attached views and their indexes in step. The reading methods go through setAt,
 * which answers null for a row out of range.
 */
#include "VOOptionsListModel.hpp"

#include <QMimeData>
#include <set>

#include "VOOptionSet.hpp"
#include "foundation/pasteboard.hpp"

VOOptionsListModel::VOOptionsListModel(QObject* parent) : QAbstractListModel(parent) {}

void VOOptionsListModel::setSets(const QList<VOOptionSet*>& sets, const foundation::ListChange& change) {
  using Kind = foundation::ListChange::Kind;
  const bool rowwise = (change.kind == Kind::Insertion || change.kind == Kind::Removal) && !change.indexes.isEmpty();
  // The size the new list must have if the change is applied row by row: 3 rows with an insertion
  // at {1, 3} give 3 + 2 = 5. On any other size the loops below could use an index outside a list,
  // so the rows are reset instead.
  const qsizetype expected =
      sets_.size() + (change.kind == Kind::Insertion ? 1 : -1) * change.indexes.size();
  if (!rowwise || expected != sets.size()) {
    beginResetModel();
    sets_ = sets;
    endResetModel();
    return;
  }
  if (change.kind == Kind::Insertion) {
    // Indexes are places in the new list, ascending: inserting in that order builds it.
    for (qsizetype index : change.indexes) {
      beginInsertRows({}, int(index), int(index));
      sets_.insert(index, sets[index]);
      endInsertRows();
    }
  } else {
    // Indexes are places in the old list: removing from the last keeps the others valid.
    for (auto index = change.indexes.crbegin(); index != change.indexes.crend(); ++index) {
      beginRemoveRows({}, int(*index), int(*index));
      sets_.removeAt(*index);
      endRemoveRows();
    }
  }
  // Equal sizes do not prove equal contents: a pointer replaced at an index the change does not
  // name passes through the loops untouched. The comparison catches that and falls back to a
  // reset.
  if (sets_ != sets) {
    beginResetModel();
    sets_ = sets;
    endResetModel();
  }
}

VOOptionSet* VOOptionsListModel::setAt(int row) const {
  return row >= 0 && row < sets_.size() ? sets_[row] : nullptr;
}

std::unique_ptr<QMimeData> VOOptionsListModel::mimeDataForSets(const QList<VOOptionSet*>& sets) {
  // Owns the items while `written` lends plain pointers to them, so it has to live until the
  // combined data is built.
  std::vector<std::unique_ptr<QMimeData>> items;
  QList<const QMimeData*> written;
  for (const VOOptionSet* set : sets) {
    if (!set) continue;
    items.emplace_back(set->pasteboardWriter());
    written.append(items.back().get());
  }
  return foundation::MimeDataWithItems(written);
}

int VOOptionsListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(sets_.size()); }

QVariant VOOptionsListModel::data(const QModelIndex& index, int role) const {
  VOOptionSet* set = setAt(index.row());
  if (!set) return {};
  // The title lets the keyboard find a row by typing; the row's cell shows everything else.
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return set->localisedTitle();
  return {};
}

Qt::ItemFlags VOOptionsListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::ItemIsDropEnabled;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}

QStringList VOOptionsListModel::mimeTypes() const {
  return {foundation::kPasteboardTypeItems, VOOptionSet::kPasteboardType};
}

QMimeData* VOOptionsListModel::mimeData(const QModelIndexList& indexes) const {
  // An ordered set, so the sets are dragged in list order and once each, whatever order the
  // indexes come in.
  std::set<int> rows;
  for (const QModelIndex& index : indexes) rows.insert(index.row());
  QList<VOOptionSet*> dragged;
  for (int row : rows) dragged.append(setAt(row));
  return mimeDataForSets(dragged).release();
}
