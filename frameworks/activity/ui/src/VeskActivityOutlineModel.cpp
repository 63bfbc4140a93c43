#include "VeskActivityUI/VeskActivityOutlineModel.hpp"

#include <QApplication>
#include <QFont>
#include <QMimeData>
#include <QRegularExpression>
#include <QStyle>
#include <algorithm>

#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/moment_text.hpp"
#include "foundation/pasteboard.hpp"

using foundation::ListChange;
using foundation::LocalizedString;

namespace {

// An error entry ends with its code in parentheses when the host has no words for the code
// ("The web server refused the options. (400)"); a person reads the words alone, and the
// tool tip keeps the whole entry.
QString ShownMessage(const VeskActivityState& entry) {
  static const QRegularExpression bareCode(QStringLiteral(" \\(-?\\d+\\)$"));
  QString message = entry.message();
  if (entry.isError()) message.remove(bareCode);
  return message;
}

// The activity's subject in words: the host's title for the identifier
// ("activitywindow.subject.<identifier>"); none when the host has no title for it, since an
// identifier is a name for the program, not for a person.
QString ShownSubject(const VeskActivity& activity) {
  const QString key = QStringLiteral("activitywindow.subject.") + activity.identifier();
  const QString subject = LocalizedString(key);
  return subject == key ? QString() : subject;
}

QIcon ErrorIcon() { return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning); }

// The list with each activity once, at its first place: a row must name one activity, and
// an activity one row.
VeskActivityList Distinct(const VeskActivityList& activities) {
  VeskActivityList distinct;
  distinct.reserve(activities.size());
  for (const auto& activity : activities) {
    if (!distinct.contains(activity)) distinct.append(activity);
  }
  return distinct;
}

}  // namespace

VeskActivityOutlineModel::VeskActivityOutlineModel(QObject* parent) : QAbstractItemModel(parent) {}

VeskActivityOutlineModel::~VeskActivityOutlineModel() {
  for (const Group& group : groups_) unfollow(group.activity);
}

void VeskActivityOutlineModel::setActivityController(VeskActivityController* controller) {
  if (controller_ == controller && (controller || groups_.isEmpty())) return;
  if (controller_) disconnect(controller_, nullptr, this, nullptr);
  controller_ = controller;
  if (controller) {
    connect(controller, &VeskActivityController::activitiesChanged, this,
            [this](const VeskActivityList&, const VeskActivityList& activities, const ListChange& change) {
              activitiesDidChange(activities, change);
            });
    // The document that owns the controller went away: nothing is left to show.
    connect(controller, &QObject::destroyed, this, [this] { resetGroups({}); });
  }
  resetGroups(controller ? controller->activities() : VeskActivityList());
}

void VeskActivityOutlineModel::resetGroups(const VeskActivityList& activities) {
  beginResetModel();
  for (const Group& group : groups_) unfollow(group.activity);
  groups_.clear();
  for (const auto& activity : Distinct(activities)) {
    groups_.append(Group{activity, activity->history()});
    follow(activity);
  }
  endResetModel();
}

void VeskActivityOutlineModel::activitiesDidChange(const VeskActivityList& activities, const ListChange& change) {
  // Row by row only where the change brings in activities that the tree does not show yet;
  // a move, a list that names an activity twice or a change of no single kind is taken
  // whole.
  bool rowLevel = change.kind != ListChange::Kind::Setting && Distinct(activities).size() == activities.size();
  if (rowLevel && change.kind != ListChange::Kind::Removal) {
    for (qsizetype row : change.indexes) {
      if (row < 0 || row >= activities.size() || groupRow(activities[row].get()) >= 0) rowLevel = false;
    }
  }
  if (rowLevel) {
    switch (change.kind) {
      case ListChange::Kind::Insertion:
        for (qsizetype row : change.indexes) {
          if (row > groups_.size()) break;
          insertGroup(row, activities[row]);
        }
        break;
      case ListChange::Kind::Removal:
        for (auto it = change.indexes.rbegin(); it != change.indexes.rend(); ++it) {
          const qsizetype row = *it;
          if (row < 0 || row >= groups_.size()) continue;
          removeGroup(row);
        }
        break;
      case ListChange::Kind::Replacement:
        for (qsizetype row : change.indexes) {
          if (row >= groups_.size()) break;
          removeGroup(row);
          insertGroup(row, activities[row]);
        }
        break;
      case ListChange::Kind::Setting:
        break;
    }
  }
  // Whatever the change said, the rows end as the controller's list.
  const VeskActivityList shown = Distinct(activities);
  bool same = groups_.size() == shown.size();
  for (qsizetype row = 0; same && row < groups_.size(); ++row) same = groups_[row].activity == shown[row];
  if (!same) resetGroups(shown);
}

void VeskActivityOutlineModel::insertGroup(qsizetype row, const std::shared_ptr<VeskActivity>& activity) {
  beginInsertRows({}, int(row), int(row));
  groups_.insert(row, Group{activity, activity->history()});
  follow(activity);
  endInsertRows();
}

void VeskActivityOutlineModel::removeGroup(qsizetype row) {
  beginRemoveRows({}, int(row), int(row));
  unfollow(groups_[row].activity);
  groups_.removeAt(row);
  endRemoveRows();
}

void VeskActivityOutlineModel::historyDidChange(VeskActivity* activity, const QList<VeskActivityState>& history,
                                                const ListChange& change) {
  const int row = groupRow(activity);
  if (row < 0) return;
  const QModelIndex parent = index(row, 0);
  QList<VeskActivityState>& shown = groups_[row].history;
  const qsizetype added = history.size() - shown.size();
  if (change.kind == ListChange::Kind::Insertion && added > 0 && change.indexes.size() == added &&
      change.indexes.first() == shown.size() && change.indexes.last() == history.size() - 1) {
    // Entries appended, as an activity adds them: the rows below the last are new, and the
    // shown list becomes the activity's own (shared, not copied).
    beginInsertRows(parent, int(shown.size()), int(history.size()) - 1);
    shown = history;
    endInsertRows();
    return;
  }
  if (shown == history) return;
  if (!shown.isEmpty()) {
    beginRemoveRows(parent, 0, int(shown.size()) - 1);
    shown.clear();
    endRemoveRows();
  }
  if (!history.isEmpty()) {
    beginInsertRows(parent, 0, int(history.size()) - 1);
    shown = history;
    endInsertRows();
  }
}

void VeskActivityOutlineModel::stateDidChange(VeskActivity* activity) {
  const int row = groupRow(activity);
  if (row >= 0) emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

void VeskActivityOutlineModel::follow(const std::shared_ptr<VeskActivity>& activity) {
  VeskActivity* raw = activity.get();
  connect(raw, &VeskActivity::historyChanged, this,
          [this, raw](const QList<VeskActivityState>&, const QList<VeskActivityState>& history, const ListChange& change) {
            historyDidChange(raw, history, change);
          });
  connect(raw, &VeskActivity::stateChanged, this, [this, raw] { stateDidChange(raw); });
  connect(raw, &VeskActivity::activityChanged, this, [this, raw] { stateDidChange(raw); });
  connect(raw, &VeskActivity::identifierChanged, this, [this, raw] { stateDidChange(raw); });
}

void VeskActivityOutlineModel::unfollow(const std::shared_ptr<VeskActivity>& activity) {
  disconnect(activity.get(), nullptr, this, nullptr);
}

int VeskActivityOutlineModel::groupRow(const VeskActivity* activity) const {
  for (qsizetype row = 0; row < groups_.size(); ++row) {
    if (groups_[row].activity.get() == activity) return int(row);
  }
  return -1;
}

VeskActivity* VeskActivityOutlineModel::activityAt(const QModelIndex& index) const {
  if (!index.isValid()) return nullptr;
  if (IsActivity(index)) return index.row() < groups_.size() ? groups_[index.row()].activity.get() : nullptr;
  auto* activity = static_cast<VeskActivity*>(index.internalPointer());
  return groupRow(activity) >= 0 ? activity : nullptr;
}

QModelIndex VeskActivityOutlineModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column < 0 || column >= ColumnCount) return {};
  if (!parent.isValid()) return row < groups_.size() ? createIndex(row, column, nullptr) : QModelIndex();
  if (!IsActivity(parent) || parent.row() >= groups_.size()) return {};
  const Group& group = groups_[parent.row()];
  return row < group.history.size() ? createIndex(row, column, group.activity.get()) : QModelIndex();
}

QModelIndex VeskActivityOutlineModel::parent(const QModelIndex& child) const {
  if (!child.isValid() || IsActivity(child)) return {};
  const int row = groupRow(static_cast<VeskActivity*>(child.internalPointer()));
  return row < 0 ? QModelIndex() : createIndex(row, 0, nullptr);
}

int VeskActivityOutlineModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return int(groups_.size());
  // Only the first column of a group row has children, as a tree view expects.
  if (!IsActivity(parent) || parent.column() != 0 || parent.row() >= groups_.size()) return 0;
  return int(groups_[parent.row()].history.size());
}

int VeskActivityOutlineModel::columnCount(const QModelIndex&) const { return ColumnCount; }

QVariant VeskActivityOutlineModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (IsActivity(index)) {
    if (index.row() >= groups_.size()) return {};
    const VeskActivity& activity = *groups_[index.row()].activity;
    // A group row spans the columns in the window; its text lives in the first.
    if (index.column() != DateColumn) return {};
    switch (role) {
      case Qt::DisplayRole: {
        const QString subject = ShownSubject(activity);
        return subject.isEmpty() ? activity.localisedActivity()
                                 : foundation::Format(LocalizedString(QStringLiteral("activitywindow.group")),
                                                      {activity.localisedActivity(), subject});
      }
      case Qt::ToolTipRole:
        return activity.state().isNull() ? QVariant() : QVariant(activity.state().message());
      case Qt::DecorationRole:
        return activity.state().isError() ? QVariant(ErrorIcon()) : QVariant();
      case Qt::FontRole: {
        QFont font;
        font.setBold(true);
        return font;
      }
      default:
        return {};
    }
  }
  const int group = groupRow(static_cast<VeskActivity*>(index.internalPointer()));
  if (group < 0 || index.row() >= groups_[group].history.size()) return {};
  const VeskActivityState& entry = groups_[group].history[index.row()];
  switch (role) {
    case Qt::DisplayRole:
      return index.column() == DateColumn ? foundation::MomentText(entry.date()) : ShownMessage(entry);
    case Qt::ToolTipRole:
      return index.column() == MessageColumn ? QVariant(entry.message()) : QVariant();
    case Qt::DecorationRole:
      return index.column() == MessageColumn && entry.isError() ? QVariant(ErrorIcon()) : QVariant();
    default:
      return {};
  }
}

QVariant VeskActivityOutlineModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case DateColumn:
      return LocalizedString(QStringLiteral("activitywindow.column.date"));
    case MessageColumn:
      return LocalizedString(QStringLiteral("activitywindow.column.message"));
    default:
      return {};
  }
}

Qt::ItemFlags VeskActivityOutlineModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
  if (!IsActivity(index)) flags |= Qt::ItemNeverHasChildren;
  return flags;
}

QStringList VeskActivityOutlineModel::mimeTypes() const { return {foundation::kPasteboardTypeString}; }

Qt::DropActions VeskActivityOutlineModel::supportedDragActions() const { return Qt::CopyAction; }

QString VeskActivityOutlineModel::rowText(const QModelIndex& index) const {
  if (IsActivity(index)) return groups_[index.row()].activity->pasteboardString();
  return groups_[groupRow(static_cast<VeskActivity*>(index.internalPointer()))].history[index.row()].pasteboardString();
}

QMimeData* VeskActivityOutlineModel::mimeData(const QModelIndexList& indexes) const {
  // One entry per row, in the order shown: (group row, 0) for an activity, (group row,
  // entry + 1) for a history row.
  QList<QPair<int, int>> rows;
  for (const QModelIndex& index : indexes) {
    if (!index.isValid() || index.model() != this) continue;
    if (IsActivity(index)) {
      if (index.row() < groups_.size()) rows.append({index.row(), 0});
      continue;
    }
    const int group = groupRow(static_cast<VeskActivity*>(index.internalPointer()));
    if (group >= 0 && index.row() < groups_[group].history.size()) rows.append({group, index.row() + 1});
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows.isEmpty()) return nullptr;

  QStringList lines;
  int wholeGroup = -1;  // the activity whose text block is in already, with all its entries
  for (const auto& [group, entry] : rows) {
    if (entry == 0) {
      wholeGroup = group;
      lines.append(rowText(index(group, 0)));
    } else if (group != wholeGroup) {
      lines.append(rowText(index(entry - 1, 0, index(group, 0))));
    }
  }
  auto* data = new QMimeData;
  data->setText(lines.join(u'\n'));
  return data;
}
