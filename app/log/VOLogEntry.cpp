/*
 * Turns the base64 text or raw bytes of a log record into an entry, and derives from it the texts
 * for the view, the clipboard and the exported log. A base64 line goes through decodeRecord, which
 * checks the bytes and keeps them unparsed; the first accessor that needs the message then parses
 * it through parsedMessage. Raw bytes are parsed at once instead. The derived texts read the
 * message through the same accessors, so the first of them may pay for the parse. That late parse
 * fills a mutable member without a lock, which is why reading belongs to one thread.
 */
#include "VOLogEntry.hpp"

#include <google/protobuf/util/message_differencer.h>

#include <QMetaProperty>
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "VOLogWireCheck.hpp"
#include "platform/base64.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/pasteboard.hpp"

using foundation::Format;
using foundation::LocalizedString;

namespace {

// A text from the request as it may stand inside quotes on one line: quote, backslash and
// every control character (C0, DEL, C1, and the Unicode line and paragraph separators)
// become \xHH (\uHHHH above U+00FF).
QString Escaped(const QString& text) {
  // Works on UTF-16 units. Surrogates lie outside the tested ranges, so characters beyond U+FFFF
  // pass unchanged.
  auto plain = [](QChar c) {
    const char16_t u = c.unicode();
    return u >= 0x20 && u != 0x7f && u != '"' && u != '\\' && !(u >= 0x80 && u <= 0x9f) && u != 0x2028 && u != 0x2029;
  };
  if (std::all_of(text.begin(), text.end(), plain)) return text;
  QString escaped;
  escaped.reserve(text.size() + 8);
  static constexpr char kHex[] = "0123456789abcdef";
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (plain(c)) {
      escaped.append(c);
    } else if (u <= 0xff) {
      // The high half of the byte comes first: a line feed (0x0a) becomes \x0a, a quote (0x22)
      // becomes \x22.
      escaped.append(QLatin1String("\\x")).append(QLatin1Char(kHex[u >> 4])).append(QLatin1Char(kHex[u & 0xf]));
    } else {
      escaped.append(QLatin1String("\\u"));
      for (int shift = 12; shift >= 0; shift -= 4) escaped.append(QLatin1Char(kHex[(u >> shift) & 0xf]));
    }
  }
  return escaped;
}

// The position is the method number of the message, so reordering or inserting a name changes what
// existing records show.
constexpr std::array<const char*, 9> kMethods = {"GET",    "HEAD",    "POST",    "PUT",  "PATH",
                                                 "DELETE", "CONNECT", "OPTIONS", "TRACE"};
// The common log format names months in English whatever the locale says.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// `seconds` since 1970 as local time in the common log format's form, or "-" when the
// system cannot represent it.
QString CommonLogTime(qint64 seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  // The comparison catches a time_t too narrow for the value; localtime_r gives null when the year
  // does not fit its field.
  if (time != seconds || !localtime_r(&time, &local)) return QStringLiteral("-");
  const long offset = local.tm_gmtoff;
  // The sign is taken off before dividing, so that hours and minutes both come out positive: an
  // offset of -12600 seconds gives 210 minutes and is written as -0330.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return Format(u"%02d/%@/%04ld:%02d:%02d:%02d %@%02ld%02ld",
                {local.tm_mday, kMonths[local.tm_mon], static_cast<long>(local.tm_year) + 1900, local.tm_hour,
                 local.tm_min, local.tm_sec, offset < 0 ? "-" : "+", minutes / 60, minutes % 60});
}

}  // namespace

const QString VOLogEntry::kErrorDomain = QStringLiteral("VOLogEntry");

// Each name must be spelled like a Q_PROPERTY of the class, because property() finds a column's
// value by that spelling.
const QSet<QString>& VOLogEntry::fields() {
  static const QSet<QString> names = {
      QStringLiteral("status"),        QStringLiteral("bytes"),     QStringLiteral("timeStamp"),
      QStringLiteral("elapsed"),       QStringLiteral("method"),    QStringLiteral("scheme"),
      QStringLiteral("host"),          QStringLiteral("path"),      QStringLiteral("proto"),
      QStringLiteral("remoteAddress"), QStringLiteral("userAgent"), QStringLiteral("requestId"),
      QStringLiteral("elapsedUi"),     QStringLiteral("panic"),
  };
  return names;
}

// A subset of fields(); a name added here has to be there too, or validField() refuses it.
const QSet<QString>& VOLogEntry::defaultVisibleFields() {
  static const QSet<QString> names = {
      QStringLiteral("status"), QStringLiteral("bytes"), QStringLiteral("timeStamp"),     QStringLiteral("elapsed"),
      QStringLiteral("method"), QStringLiteral("path"),  QStringLiteral("remoteAddress"), QStringLiteral("userAgent"),
  };
  return names;
}

// With the message set from the start, message() never turns to the record, which stays empty.
VOLogEntry::VOLogEntry(protobuf::LogEntry message)
    : message_(std::make_unique<protobuf::LogEntry>(std::move(message))) {}

// Leaves message_ null, which is the sign for message() to parse the record on first use.
VOLogEntry::VOLogEntry(VOLogRecord record) : record_(std::move(record)) {}

VOLogEntry::~VOLogEntry() = default;

// Runs at most once for an entry, as message() comes here only while message_ is null. The record
// keeps its bytes afterwards, so an entry that has been read holds both forms.
const protobuf::LogEntry& VOLogEntry::parsedMessage() const {
  message_ = std::make_unique<protobuf::LogEntry>();
  // decodeRecord checked that it parses.
  const QByteArrayView bytes = record_.bytes();
  message_->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return *message_;
}

// Looks the name up in the class's meta-object and calls the property's getter, so derived texts
// are computed anew on each call.
QVariant VOLogEntry::property(const char* name) const {
  const int index = staticMetaObject.indexOfProperty(name);
  if (index < 0) return {};
  return staticMetaObject.property(index).readOnGadget(this);
}

namespace {

// Carries the same text as the base64 error; only the code tells the two apart.
foundation::Error NotALogEntry() {
  return foundation::Error(VOLogEntry::kErrorDomain, VOLogEntry::kErrorNotALogEntry,
                           LocalizedString(QStringLiteral("log.error.decode")));
}

bool DecodeMessage(const char* data, qsizetype size, protobuf::LogEntry* message, foundation::Error* error) {
  // Protobuf accepts zero bytes as a message with default values, so emptiness has to be refused
  // separately.
  if (size == 0 || !message->ParseFromArray(data, static_cast<int>(size))) {
    if (error) *error = NotALogEntry();
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<VOLogEntry> VOLogEntry::parseFromData(const QByteArray& data, foundation::Error* error) {
  protobuf::LogEntry message;
  if (!DecodeMessage(data.constData(), data.size(), &message, error)) return nullptr;
  return std::make_shared<VOLogEntry>(std::move(message));
}

// The draft needs room for either decoder's result. Four characters hold three bytes, and the
// extra 3 covers an unpadded rest: 10 characters reserve 10 / 4 * 3 + 3 = 9 bytes for the 7 they
// can hold.
std::optional<VOLogRecord> VOLogEntry::decodeRecord(QByteArrayView text, foundation::Error* error) {
  // Decoded straight into the record's place, so the bytes are written once.
  VOLogRecord::Draft draft(size_t(text.size()) / 4 * 3 + 3);
  // A busy site's reader decodes every line: the service's own form takes no detour.
  qsizetype size = platform::DecodeBase64Exact(std::string_view(text.data(), size_t(text.size())), draft.data());
  // Only a negative size means that the exact decoder declined the text; zero is a valid decoding
  // of nothing and is refused further down.
  if (size < 0) {
    // Not as the service writes it: what the general decoder makes of it, if anything.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
      if (error) *error = foundation::Error(kErrorDomain, kErrorNotBase64, LocalizedString(QStringLiteral("log.error.decode")));
      return std::nullopt;
    }
    size = decoded.decoded.size();
    if (size) std::memcpy(draft.data(), decoded.decoded.constData(), size_t(size));
  }
  // The check must not accept bytes that protobuf would reject, because parsedMessage() ignores
  // the result of its later parse.
  if (size == 0 || !VOLogWireCheck::parses(QByteArrayView(draft.data(), size))) {
    if (error) *error = NotALogEntry();
    return std::nullopt;
  }
  return draft.keep(size_t(size));
}

// Success means that the bytes passed the check; the message itself is still unparsed. On failure
// decodeRecord has already filled in the error.
std::shared_ptr<VOLogEntry> VOLogEntry::parseFromBase64(QByteArrayView text, foundation::Error* error) {
  std::optional<VOLogRecord> record = decodeRecord(text, error);
  return record ? std::make_shared<VOLogEntry>(std::move(*record)) : nullptr;
}

QDateTime VOLogEntry::timeStampDate() const { return QDateTime::fromSecsSinceEpoch(timeStamp(), Qt::UTC); }

QString VOLogEntry::timeStampISO8601() const {
  const std::time_t time = static_cast<std::time_t>(timeStamp());
  std::tm utc{};
  char text[80];
  if (time != timeStamp() || !gmtime_r(&time, &utc)) return QStringLiteral("-");
  const size_t length = std::strftime(text, sizeof text, "%FT%TZ", &utc);
  // strftime returns 0 when the text does not fit the buffer, whose contents are then undefined,
  // so the length decides.
  return length ? QString::fromLatin1(text, static_cast<qsizetype>(length)) : QStringLiteral("-");
}

// The number is tested at both ends because it comes from the message as it was sent and serves as
// an array index.
QString VOLogEntry::methodString() const {
  const int number = method();
  return number >= 0 && number < static_cast<int>(kMethods.size()) ? QString::fromLatin1(kMethods[number])
                                                                     : QStringLiteral("-");
}

QString VOLogEntry::schemeString() const {
  switch (scheme()) {
    case 0:
      return QStringLiteral("HTTP");
    case 1:
      return QStringLiteral("HTTPS");
    default:
      return QStringLiteral("-");
  }
}

QUrl VOLogEntry::remoteAddressURL() const {
  // Strict mode makes Qt reject a malformed address, where its default mode would try to correct
  // it.
  QUrl url(QStringLiteral("http://") + remoteAddress(), QUrl::StrictMode);
  return url.isValid() ? url : QUrl();
}

QString VOLogEntry::statusTooltip() const {
  const QString key = Format(u"formatter.status.%d.info", {status()});
  const QString text = LocalizedString(key);
  // A text equal to its key counts as missing from the string table. Status 404, for example,
  // looks up "formatter.status.404.info".
  return text == key ? QString() : Format(text, {status()});
}

QStringList VOLogEntry::writableTypesForPasteboard() {
  return {foundation::kPasteboardTypeString, foundation::kPasteboardTypeTabularText};
}

QVariant VOLogEntry::pasteboardPropertyListForType(const QString& type) const {
  if (type == foundation::kPasteboardTypeString || type == foundation::kPasteboardTypeTabularText) return rowText();
  return {};
}

QString VOLogEntry::rowText() const {
  // The method and scheme need no escaping since they come from fixed names; texts taken from the
  // message go through Escaped.
  return Format(u"%d, %lld, \"%@\", %lld, \"%@\", \"%@\", \"%@\", \"%@\", \"%@\", \"%@\", \"%@\", \"%@\"",
                {status(), bytes(), timeStampISO8601(), elapsed(), methodString(), schemeString(), Escaped(host()),
                 Escaped(path()), Escaped(proto()), Escaped(remoteAddress()), Escaped(userAgent()),
                 Escaped(requestId())});
}

QString VOLogEntry::commonLogFormat() const {
  const QUrl url = remoteAddressURL();
  const QString client = url.isEmpty() || url.host().isEmpty() ? QStringLiteral("-") : Escaped(url.host());
  return Format(u"%@ - - [%@] \"%@ %@ %@\" %d %lld\n", {client, CommonLogTime(timeStamp()), methodString(),
                                                      Escaped(path()), Escaped(proto()), status(), bytes()});
}

std::optional<qsizetype> VOLogEntry::objectSpecifier() const {
  std::optional<qsizetype> index;
  // The entry does not own its container. Whoever sets the pointer must clear it before the
  // container is destroyed.
  if (scriptingContainer_) index = scriptingContainer_->objectSpecifierForLogEntry(*this);
  if (!index) {
    qWarning("A sign has no scriptable container, or one that doesn't implement -objectSpecifierForSign: correctly.");
  }
  return index;
}

// Parses both entries if they have not been read yet. The container and the cached date text play
// no part.
bool operator==(const VOLogEntry& a, const VOLogEntry& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a.message(), b.message());
}
