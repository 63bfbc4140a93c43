#include "VOLogTableModel.hpp"

#include <QMimeData>
#include <set>

#include "VOLogDateFormatter.hpp"
#include "VOLogHTTPMethodFormatter.hpp"
#include "VOLogSchemeFormatter.hpp"
#include "VOLogStatusFormatter.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/pasteboard.hpp"

namespace {

bool IsNumberField(const QString& field) {
  return field == u"bytes" || field == u"elapsed";
}

}  // namespace

VOLogTableModel::VOLogTableModel(QObject* parent) : QAbstractTableModel(parent) {}

const QStringList& VOLogTableModel::columnFields() {
  static const QStringList fields = {
      QStringLiteral("timeStamp"), QStringLiteral("remoteAddress"), QStringLiteral("method"),
      QStringLiteral("scheme"),    QStringLiteral("host"),          QStringLiteral("path"),
      QStringLiteral("proto"),     QStringLiteral("status"),        QStringLiteral("bytes"),
      QStringLiteral("elapsed"),   QStringLiteral("elapsedUi"),     QStringLiteral("userAgent"),
      QStringLiteral("requestId"), QStringLiteral("panic"),
  };
  return fields;
}

QString VOLogTableModel::cellText(const VOLogEntry& entry, const QString& field) {
  static const VOLogDateFormatter dates;
  static const VOLogStatusFormatter statuses;
  static const VOLogHTTPMethodFormatter methods;
  static const VOLogSchemeFormatter schemes;
  const QVariant value = entry.property(field.toLatin1().constData());
  if (field == u"timeStamp") return dates.stringForObjectValue(value);
  if (field == u"status") return statuses.stringForObjectValue(value);
  if (field == u"method") return methods.stringForObjectValue(value);
  if (field == u"scheme") return schemes.stringForObjectValue(value);
  return value.toString();
}

std::unique_ptr<QMimeData> VOLogTableModel::mimeDataForEntries(const VOLogEntryList& entries) {
  std::vector<std::unique_ptr<QMimeData>> items;
  QList<const QMimeData*> written;
  for (const auto& entry : entries) {
    if (!entry) continue;
    auto item = std::make_unique<QMimeData>();
    foundation::WriteToMimeData(*entry, *item);
    written.append(item.get());
    items.push_back(std::move(item));
  }
  return foundation::MimeDataWithItems(written);
}

void VOLogTableModel::setEntries(VOLogEntryList entries) {
  beginResetModel();
  entries_ = std::move(entries);
  endResetModel();
}

std::shared_ptr<VOLogEntry> VOLogTableModel::entryAt(int row) const {
  if (row < 0 || row >= entries_.size()) return nullptr;
  return entries_[row];
}

int VOLogTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(entries_.size());
}

int VOLogTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(columnFields().size());
}

QVariant VOLogTableModel::data(const QModelIndex& index, int role) const {
  const auto entry = entryAt(index.row());
  if (!entry || index.column() < 0 || index.column() >= columnFields().size()) return {};
  const QString& field = columnFields()[index.column()];
  switch (role) {
    case Qt::DisplayRole: return cellText(*entry, field);
    case Qt::ToolTipRole: return field == u"status" ? QVariant(entry->statusTooltip()) : QVariant();
    case Qt::TextAlignmentRole:
      return IsNumberField(field) ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
    default: return {};
  }
}

QVariant VOLogTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section < 0 || section >= columnFields().size()) return {};
  return foundation::LocalizedString(QStringLiteral("log.column.") + columnFields()[section]);
}

Qt::ItemFlags VOLogTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList VOLogTableModel::mimeTypes() const {
  return {foundation::kPasteboardTypeItems, foundation::kPasteboardTypeString, foundation::kPasteboardTypeTabularText};
}

QMimeData* VOLogTableModel::mimeData(const QModelIndexList& indexes) const {
  std::set<int> rows;
  for (const QModelIndex& index : indexes) rows.insert(index.row());
  VOLogEntryList dragged;
  for (int row : rows) {
    if (auto entry = entryAt(row)) dragged.append(entry);
  }
  return mimeDataForEntries(dragged).release();
}
