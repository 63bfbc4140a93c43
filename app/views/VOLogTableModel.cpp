#include "VOLogTableModel.hpp"

#include <QDate>
#include <QHash>
#include <QMimeData>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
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

// The local day today, read again when the second changes: a search asks for it per entry,
// and the seconds' count is cheaper to read than a precise clock.
qint64 Today() {
  static std::time_t checked = 0;
  static qint64 today = 0;
  const std::time_t now = std::time(nullptr);
  if (now != checked) {
    today = QDate::currentDate().toJulianDay();
    checked = now;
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

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

enum class ASCIIMatch { kFound, kNotFound, kNotASCII };

// Eight bytes at a time, as the search steps through a cell.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

std::uint64_t Load8(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

bool HasNonASCII(std::string_view text) {
  std::uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) seen |= Load8(text.data() + i);
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return seen & kHighBits;
}

// The first position from `from` whose byte, with the bits of `fold` set, is `first`; the
// text's size when none.
size_t NextCandidate(std::string_view text, size_t from, unsigned char fold, unsigned char first) {
  size_t i = from;
  const std::uint64_t folds = fold * kOnes, firsts = first * kOnes;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t differ = (Load8(text.data() + i) | folds) ^ firsts;
    if ((differ - kOnes) & ~differ & kHighBits) break;  // some byte is a candidate
  }
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) | fold) == first) return i;
  }
  return text.size();
}

// Whether `text` contains `lower` (ASCII, lower case, not empty), case ignored. A match is one
// whatever else the text holds: a run of ASCII bytes is a run of the same characters in the
// decoded text. Without a match the answer holds only for an ASCII text (within ASCII,
// ignoring case this way is what QString's case-insensitive match does); a text with other
// characters says so instead, to be matched as characters. (A character that folds to an
// ASCII letter takes more bytes than the letter, so a text shorter than `lower` has no match.)
ASCIIMatch FindASCIILower(std::string_view text, QByteArrayView lower) {
  const size_t length = size_t(lower.size());
  if (text.size() < length) return ASCIIMatch::kNotFound;
  // A letter's two cases differ only in the bit 0x20.
  const auto first = static_cast<unsigned char>(lower[0]);
  const unsigned char fold = first >= 'a' && first <= 'z' ? 0x20 : 0;
  const size_t last = text.size() - length;
  for (size_t start = NextCandidate(text, 0, fold, first); start <= last;
       start = NextCandidate(text, start + 1, fold, first)) {
    size_t i = 1;
    while (i < length && LowerASCII(text[start + i]) == lower[qsizetype(i)]) ++i;
    if (i == length) return ASCIIMatch::kFound;
  }
  return HasNonASCII(text) ? ASCIIMatch::kNotASCII : ASCIIMatch::kNotFound;
}

// Which of the value columns (status, method, scheme) `column` is; -1 for others.
int ValueColumn(int column) {
  switch (column) {
    case kStatus: return 0;
    case kMethod: return 1;
    case kScheme: return 2;
    default: return -1;
  }
}

// The formatted text of a status, method or scheme number, made once per number.
template <class Format>
QString ValueText(int value, Format format) {
  static QHash<int, QString> texts;
  auto found = texts.constFind(value);
  if (found == texts.cend()) found = texts.insert(value, format(value));
  return *found;
}

// The text of a status, method or scheme cell.
QString ValueCellText(int column, int value) {
  switch (column) {
    case kMethod: return ValueText(value, [](int method) {
      static const VOLogHTTPMethodFormatter methods;
      return methods.stringForObjectValue(method);
    });
    case kScheme: return ValueText(value, [](int scheme) {
      static const VOLogSchemeFormatter schemes;
      return schemes.stringForObjectValue(scheme);
    });
    case kStatus: return ValueText(value, [](int status) {
      static const VOLogStatusFormatter statuses;
      return statuses.stringForObjectValue(status);
    });
    default: return {};
  }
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
    case kMethod: return ValueCellText(column, entry.method());
    case kScheme: return ValueCellText(column, entry.scheme());
    case kHost: return entry.host();
    case kPath: return entry.path();
    case kProto: return entry.proto();
    case kStatus: return ValueCellText(column, entry.status());
    case kBytes: return QString::number(entry.bytes());
    case kElapsed: return QString::number(entry.elapsed());
    case kElapsedUi: return entry.elapsedUi();
    case kUserAgent: return entry.userAgent();
    case kRequestId: return entry.requestId();
    case kPanic: return entry.panic();
    default: return {};
  }
}

VOLogTableModel::Search::Search(const QString& text) : text_(text) {
  const bool ascii = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
  if (ascii) asciiLower_ = text.toLatin1().toLower();
}

bool VOLogTableModel::Search::valueContains(int column, int value) const {
  // Statuses, methods and schemes are small numbers; others are matched every time.
  constexpr int kKept = 1024;
  std::vector<signed char>& known = valueMatches_[ValueColumn(column)];
  if (value < 0 || value >= kKept) return ValueCellText(column, value).contains(text_, Qt::CaseInsensitive);
  if (known.empty()) known.assign(kKept, -1);
  signed char& match = known[size_t(value)];
  if (match < 0) match = ValueCellText(column, value).contains(text_, Qt::CaseInsensitive) ? 1 : 0;
  return match == 1;
}

bool VOLogTableModel::Search::cellContains(const VOLogEntry& entry, int column) const {
  if (text_.isEmpty()) return true;
  const std::string* raw = RawText(entry, column);
  if (raw && !asciiLower_.isEmpty()) {
    const ASCIIMatch match = FindASCIILower(*raw, asciiLower_);
    if (match != ASCIIMatch::kNotASCII) return match == ASCIIMatch::kFound;
  }
  if ((column == kBytes || column == kElapsed) && !asciiLower_.isEmpty()) {
    char digits[24];
    const qint64 number = column == kBytes ? entry.bytes() : entry.elapsed();
    const auto written = std::to_chars(std::begin(digits), std::end(digits), number);
    return FindASCIILower(std::string_view(digits, size_t(written.ptr - digits)), asciiLower_) == ASCIIMatch::kFound;
  }
  switch (column) {
    case kStatus: return valueContains(column, entry.status());
    case kMethod: return valueContains(column, entry.method());
    case kScheme: return valueContains(column, entry.scheme());
    case kTimeStamp: {
      // The date text says "today" or "yesterday", so it is kept for the day it was made on.
      const qint64 today = Today();
      if (entry.timeStamp() != dateSeconds_ || today != dateDay_) {
        dateMatch_ = DateText(entry).contains(text_, Qt::CaseInsensitive);
        dateSeconds_ = entry.timeStamp();
        dateDay_ = today;
      }
      return dateMatch_;
    }
    default: return cellText(entry, column).contains(text_, Qt::CaseInsensitive);
  }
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

void VOLogTableModel::keepRows(const std::function<bool(const Row&)>& keep) {
  beginResetModel();
  std::erase_if(rows_, [&keep](const Row& row) { return !keep(row); });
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
