#include "VOLogTableModel.hpp"

#include <QDate>
#include <QElapsedTimer>
#include <QHash>
#include <QMimeData>
#include <algorithm>
#include <charconv>
#include <limits>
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

// The columns, in the order of columnFields().
enum Column {
  kTimeStamp, kRemoteAddress, kMethod, kScheme, kHost, kPath, kProto,
  kStatus, kBytes, kElapsed, kElapsedUi, kUserAgent, kRequestId, kPanic,
};

// The local day today, read again at most once a second: a search asks for it per entry.
qint64 Today() {
  static QElapsedTimer clock;
  static qint64 today = 0;
  if (!clock.isValid() || clock.elapsed() >= 1000) {
    today = QDate::currentDate().toJulianDay();
    clock.start();
  }
  return today;
}

// The date cell: kept with the entry for the day it was made on. Entries of one second
// share one text, and neighbours in a log mostly share their second.
QString DateText(const VOLogEntry& entry) {
  static const VOLogDateFormatter dates;
  static qint64 lastSeconds = 0, lastDay = std::numeric_limits<qint64>::min();
  static QString lastText;
  VOLogEntry::CachedDateText& cached = entry.cachedDateText();
  const qint64 today = Today();
  if (cached.day == today) return cached.text;
  if (lastDay != today || lastSeconds != entry.timeStamp()) {
    lastText = dates.stringForObjectValue(entry.timeStamp());
    lastSeconds = entry.timeStamp();
    lastDay = today;
  }
  cached = {lastText, today};
  return cached.text;
}

// The UTF-8 text of the columns that show a text of the message as it is; null for others.
const std::string* RawText(const VOLogEntry& entry, int column) {
  const protobuf::LogEntry& message = entry.message();
  switch (column) {
    case kRemoteAddress: return &message.remote_address();
    case kHost: return &message.host();
    case kPath: return &message.path();
    case kProto: return &message.proto();
    case kElapsedUi: return &message.elapsed_ui();
    case kUserAgent: return &message.user_agent();
    case kRequestId: return &message.request_id();
    case kPanic: return &message.panic();
    default: return nullptr;
  }
}

bool IsASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

// Whether ASCII `text` contains `lower` (ASCII, lower case), case ignored. Within ASCII,
// ignoring case this way is what QString's case-insensitive match does.
bool ContainsASCIILower(std::string_view text, QByteArrayView lower) {
  const size_t length = size_t(lower.size());
  if (length == 0) return true;
  if (text.size() < length) return false;
  for (size_t start = 0; start + length <= text.size(); ++start) {
    size_t i = 0;
    while (i < length && LowerASCII(text[start + i]) == lower[qsizetype(i)]) ++i;
    if (i == length) return true;
  }
  return false;
}

// The formatted text of a status, method or scheme number, made once per number.
template <class Format>
QString ValueText(int value, Format format) {
  static QHash<int, QString> texts;
  auto found = texts.constFind(value);
  if (found == texts.cend()) found = texts.insert(value, format(value));
  return *found;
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
  return cellText(entry, int(columnFields().indexOf(field)));
}

QString VOLogTableModel::cellText(const VOLogEntry& entry, int column) {
  switch (column) {
    case kTimeStamp: return DateText(entry);
    case kRemoteAddress: return entry.remoteAddress();
    case kMethod: return ValueText(entry.method(), [](int method) {
      static const VOLogHTTPMethodFormatter methods;
      return methods.stringForObjectValue(method);
    });
    case kScheme: return ValueText(entry.scheme(), [](int scheme) {
      static const VOLogSchemeFormatter schemes;
      return schemes.stringForObjectValue(scheme);
    });
    case kHost: return entry.host();
    case kPath: return entry.path();
    case kProto: return entry.proto();
    case kStatus: return ValueText(entry.status(), [](int status) {
      static const VOLogStatusFormatter statuses;
      return statuses.stringForObjectValue(status);
    });
    case kBytes: return QString::number(entry.bytes());
    case kElapsed: return QString::number(entry.elapsed());
    case kElapsedUi: return entry.elapsedUi();
    case kUserAgent: return entry.userAgent();
    case kRequestId: return entry.requestId();
    case kPanic: return entry.panic();
    default: return {};
  }
}

VOLogTableModel::Search VOLogTableModel::prepareSearch(const QString& text) {
  Search search{text, {}};
  const bool ascii = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
  if (ascii) search.asciiLower = text.toLatin1().toLower();
  return search;
}

bool VOLogTableModel::cellContains(const VOLogEntry& entry, int column, const Search& search) {
  const std::string* raw = RawText(entry, column);
  if (raw && !search.asciiLower.isEmpty() && IsASCII(*raw)) return ContainsASCIILower(*raw, search.asciiLower);
  if ((column == kBytes || column == kElapsed) && !search.asciiLower.isEmpty()) {
    char digits[24];
    const qint64 number = column == kBytes ? entry.bytes() : entry.elapsed();
    const auto written = std::to_chars(std::begin(digits), std::end(digits), number);
    return ContainsASCIILower(std::string_view(digits, size_t(written.ptr - digits)), search.asciiLower);
  }
  return cellText(entry, column).contains(search.text, Qt::CaseInsensitive);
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

VOLogEntryList VOLogTableModel::entries() const {
  VOLogEntryList entries;
  entries.reserve(qsizetype(rows_.size()));
  for (const Row& row : rows_) entries.append(row.entry);
  return entries;
}

void VOLogTableModel::setRows(Rows rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

void VOLogTableModel::appendRows(std::vector<Row> rows) {
  if (rows.empty()) return;
  const int first = rowCount();
  beginInsertRows({}, first, first + int(rows.size()) - 1);
  for (Row& row : rows) rows_.push_back(std::move(row));
  endInsertRows();
}

void VOLogTableModel::removeRowsBefore(qint64 serial) {
  int count = 0;
  while (size_t(count) < rows_.size() && rows_[size_t(count)].serial < serial) ++count;
  if (count == 0) return;
  beginRemoveRows({}, 0, count - 1);
  rows_.erase(rows_.begin(), rows_.begin() + count);
  endRemoveRows();
}

std::shared_ptr<VOLogEntry> VOLogTableModel::entryAt(int row) const {
  if (row < 0 || size_t(row) >= rows_.size()) return nullptr;
  return rows_[size_t(row)].entry;
}

int VOLogTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

int VOLogTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(columnFields().size());
}

QVariant VOLogTableModel::data(const QModelIndex& index, int role) const {
  const auto entry = entryAt(index.row());
  if (!entry || index.column() < 0 || index.column() >= columnFields().size()) return {};
  const QString& field = columnFields()[index.column()];
  switch (role) {
    case Qt::DisplayRole: return cellText(*entry, index.column());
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
