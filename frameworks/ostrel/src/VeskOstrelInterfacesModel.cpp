/*
 * Turns a list of network addresses into table rows with a painted status light. setInterfaces is
 * the one place where the rows change: it replays the described change as Qt row notifications, so
 * views keep selection and scroll position, and falls back to a full reset when the description
 * does not fit the two lists. data() then reads the stored entries on demand.
 */
#include "VeskOstrelInterfacesModel.hpp"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace {

// A 14-pixel round light: filled with `color`, or only an outline when `filled` is false.
QIcon Light(QColor color, bool filled) {
  QPixmap pixmap(14, 14);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(filled ? color.darker(130) : color, 1.2));
  painter.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
  // With its 1.2-pixel pen the circle reaches from 0.9 to 13.1, so the antialiased edge stays
  // inside the 14 pixels.
  painter.drawEllipse(QRectF(1.5, 1.5, 11, 11));
  return QIcon(pixmap);
}

// The status light of an address: red, yellow, green, or an empty outline for none.
QIcon StatusIcon(VeskOstrelNetworkInterface::Status status) {
  using Status = VeskOstrelNetworkInterface::Status;
  // Painted once, on the first call rather than at load time, because a QPixmap needs a running
  // GUI application.
  static const QIcon none = Light(QColor(0x9a, 0x9a, 0x9a), false);
  static const QIcon unavailable = Light(QColor(0xe0, 0x44, 0x3e), true);
  static const QIcon partial = Light(QColor(0xf2, 0xb7, 0x2e), true);
  static const QIcon available = Light(QColor(0x3c, 0xb5, 0x4a), true);
  switch (status) {
    case Status::Unavailable: return unavailable;
    case Status::PartiallyAvailable: return partial;
    case Status::Available: return available;
    case Status::None: break;
  }
  return none;
}

}  // namespace

void VeskOstrelInterfacesModel::setInterfaces(const QList<VeskOstrelNetworkInterface>& interfaces,
                                              const foundation::ListChange& change) {
  using Kind = foundation::ListChange::Kind;
  switch (change.kind) {
    case Kind::Replacement:
      // In each case a count that does not match the change leaves the switch and ends in the
      // reset below.
      if (interfaces.size() != interfaces_.size()) break;
      interfaces_ = interfaces;
      for (qsizetype row : change.indexes) emit dataChanged(index(int(row), 0), index(int(row), ColumnCount - 1));
      return;
    case Kind::Insertion: {
      if (interfaces.size() != interfaces_.size() + change.indexes.size()) break;
      // Indexes are positions in the new list and are taken in ascending order, so each row lands
      // at its final place: from A, D to A, B, C, D, B goes in at 1, then C at 2.
      for (qsizetype row : change.indexes) {
        beginInsertRows({}, int(row), int(row));
        interfaces_.insert(row, interfaces[row]);
        endInsertRows();
      }
      return;
    }
    case Kind::Removal: {
      if (interfaces.size() != interfaces_.size() - change.indexes.size()) break;
      // Indexes are positions in the old list. Removing from the back keeps the remaining ones
      // valid: for 1 and 3, row 3 goes first and row 1 has not moved.
      for (auto row = change.indexes.crbegin(); row != change.indexes.crend(); ++row) {
        beginRemoveRows({}, int(*row), int(*row));
        interfaces_.removeAt(*row);
        endRemoveRows();
      }
      return;
    }
    case Kind::Setting: break;
  }
  beginResetModel();
  interfaces_ = interfaces;
  endResetModel();
}

int VeskOstrelInterfacesModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: a valid parent is a cell, and cells have no children.
  return parent.isValid() ? 0 : int(interfaces_.size());
}

int VeskOstrelInterfacesModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant VeskOstrelInterfacesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= interfaces_.size()) return {};
  const VeskOstrelNetworkInterface& entry = interfaces_[index.row()];
  if (role == Qt::DecorationRole && index.column() == Address) return StatusIcon(entry.state());
  // The tooltip repeats the note in full, for when the column is too narrow to show it.
  if (role == Qt::ToolTipRole && index.column() == Note) return entry.note();
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case Address: return entry.address();
    case Protocol: return entry.protocol();
    case Verified: return entry.verified() ? tr("Yes") : tr("No");
    case Note: return entry.note();
  }
  return {};
}

QVariant VeskOstrelInterfacesModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case Address: return tr("Address");
    case Protocol: return tr("Protocol");
    case Verified: return tr("Verified");
    case Note: return tr("Note");
  }
  return {};
}
