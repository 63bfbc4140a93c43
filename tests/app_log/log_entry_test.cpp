// A request-log entry: decoding, derived values, clipboard row, common-log-format line,
// equality, and the cell formatters.
#include <gtest/gtest.h>

#include <QLocale>
#include <QMetaProperty>
#include <QMimeData>
#include <QRegularExpression>
#include <cstdlib>
#include <ctime>

#include "VOLogDateFormatter.hpp"
#include "VOLogEntry.hpp"
#include "VOLogHTTPMethodFormatter.hpp"
#include "VOLogSchemeFormatter.hpp"
#include "VOLogStatusFormatter.hpp"
#include "foundation/pasteboard.hpp"
#include "log_fixtures.hpp"

using logfixtures::Entry;
using logfixtures::Message;

// Failures show texts as texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Runs `body` with the local time zone set to `zone` (a POSIX TZ text).
template <class Body>
void InTimeZone(const char* zone, Body body) {
  // The pointer belongs to the environment, and setenv may overwrite what it points to, so the
  // text is copied out before the change. Later the pointer serves only to tell an unset TZ from
  // an empty one.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  // The C library takes up a changed TZ for its local-time conversions here, so this must stand
  // between setenv and the body.
  tzset();
  body();
  // A TZ that was unset is removed again, not set to an empty text, which would itself choose a
  // zone. A failed ASSERT in the body returns only from the body, so the restoring still runs.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(LogEntry, DecodesOnlyWholeNonEmptyMessages) {
  protobuf::LogEntry message = Message();
  const std::string wire = message.SerializeAsString();
  // The explicit size keeps zero bytes, which a binary message may hold.
  const QByteArray bytes(wire.data(), static_cast<qsizetype>(wire.size()));

  foundation::Error error;
  auto entry = VOLogEntry::parseFromBase64(bytes.toBase64(), &error);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(error);
  EXPECT_EQ(entry->path(), "/docs/a.html");

  struct Case {
    const char* name;
    QByteArray base64;
    qint64 code;
  };
  // Two stages can refuse a line, and each has its code: text outside the base64 alphabet fails
  // the first, while decoded bytes that are empty, truncated or no valid message fail the second.
  const Case cases[] = {
      {"not base64", "###", VOLogEntry::kErrorNotBase64},
      {"empty record", "", VOLogEntry::kErrorNotALogEntry},
      {"cut short", bytes.left(bytes.size() - 3).toBase64(), VOLogEntry::kErrorNotALogEntry},
      // A text field with bytes that are no UTF-8.
      {"invalid UTF-8", QByteArray("\x42\x02\xff\xfe", 4).toBase64(), VOLogEntry::kErrorNotALogEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::Error failure;
    EXPECT_FALSE(VOLogEntry::parseFromBase64(c.base64, &failure));
    EXPECT_EQ(failure.domain(), VOLogEntry::kErrorDomain);
    EXPECT_EQ(failure.code(), c.code);
    EXPECT_FALSE(failure.localizedDescription().isEmpty());
    // A reader that keeps only the record refuses the same lines with the same error.
    foundation::Error recordFailure;
    EXPECT_FALSE(VOLogEntry::decodeRecord(c.base64, &recordFailure));
    EXPECT_EQ(recordFailure.code(), c.code);
  }
}

// A record holds the bytes that Qt's base64 decoder makes of the line, and a line is refused
// exactly when that decoder or the message parser refuses it: texts as the service writes
// them (each padding), and texts it never writes.
TEST(LogEntry, ARecordHoldsWhatTheGeneralBase64DecoderMakesOfTheLine) {
  std::vector<QByteArray> texts;
  // The path grows from 1 to 9 bytes, and the message by one byte each time, so each remainder
  // modulo three comes up three times.
  for (int length = 0; length < 9; ++length) {
    // Paths of every length modulo three give every padding.
    const std::string wire = Message("/" + std::string(size_t(length), 'x')).SerializeAsString();
    const QByteArray base64 = QByteArray(wire.data(), qsizetype(wire.size())).toBase64();
    texts.push_back(base64);
    // replace edits in place, so it works on a copy and leaves the text whole for the variants
    // below.
    texts.push_back(QByteArray(base64).replace('=', ""));  // without padding
    texts.push_back(base64 + "=");
    texts.push_back(base64.left(4) + "=" + base64.mid(4));
    // Swaps two characters and keeps the length, so only the alphabet can make a difference here.
    // The next variant inserts a space instead, which moves everything after it.
    texts.push_back(base64.left(8) + "-_" + base64.mid(10));  // the URL alphabet
    texts.push_back(base64.left(8) + " " + base64.mid(8));
    texts.push_back(base64.left(base64.size() - 1) + "\xff");
  }
  for (const QByteArray& text : texts) {
    SCOPED_TRACE(text.toStdString());
    // Without the abort option Qt skips characters it does not know and returns what is left. With
    // it, the result converts to false at the first bad character.
    const auto general = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    protobuf::LogEntry parsed;
    // The message parser takes zero bytes as a message of defaults, so emptiness has to be ruled
    // out separately to match decodeRecord.
    const bool accepted = general && !general.decoded.isEmpty() &&
                          parsed.ParseFromArray(general.decoded.constData(), int(general.decoded.size()));
    foundation::Error error;
    const std::optional<VOLogRecord> record = VOLogEntry::decodeRecord(text, &error);
    ASSERT_EQ(bool(record), accepted);
    if (record) EXPECT_EQ(record->bytes(), general.decoded);
    else EXPECT_EQ(error.code(), general ? VOLogEntry::kErrorNotALogEntry : VOLogEntry::kErrorNotBase64);
  }
}

// An entry kept as its record reads as the entry of its decoded message: every field, the
// derived texts, equality.
TEST(LogEntry, AnEntryOfARecordReadsAsTheEntryOfItsMessage) {
  // Mixes a non-ASCII letter, quotes and a newline with a length above 127, which takes more than
  // one byte to encode in the message.
  protobuf::LogEntry unusual = Message("/caf\xc3\xa9/\"quoted\"\n" + std::string(2000, 'p'));
  // A number the enum has no name for, so both ways of reading must agree on unknown values too.
  unusual.set_method(static_cast<protobuf::LogEntry::HTTPMethod>(42));
  unusual.set_panic("boom");
  // One second before the year 1 begins in UTC, to compare the two readings on a date far outside
  // ordinary logs.
  unusual.set_time_stamp(-62135596801);
  // The last message has no field set and serializes to zero bytes, which is the case the branch
  // below expects to be refused.
  for (const protobuf::LogEntry& message : {Message(), unusual, protobuf::LogEntry()}) {
    const std::string wire = message.SerializeAsString();
    const QByteArray base64 = QByteArray(wire.data(), qsizetype(wire.size())).toBase64();
    std::optional<VOLogRecord> record = VOLogEntry::decodeRecord(base64);
    if (wire.empty()) {
      EXPECT_FALSE(record) << "an empty record is no entry";
      continue;
    }
    ASSERT_TRUE(record);
    // The record is moved out of the optional, so it must not be read after this.
    const VOLogEntry kept(std::move(*record));
    // The braces matter: with parentheses this would declare a function instead of an entry.
    const VOLogEntry decoded{protobuf::LogEntry(message)};
    // Walking the meta-object compares a property added later without an edit here.
    for (int i = 0; i < VOLogEntry::staticMetaObject.propertyCount(); ++i) {
      const char* name = VOLogEntry::staticMetaObject.property(i).name();
      EXPECT_EQ(kept.property(name), decoded.property(name)) << name;
    }
    EXPECT_EQ(kept.rowText(), decoded.rowText());
    EXPECT_EQ(kept.commonLogFormat(), decoded.commonLogFormat());
    EXPECT_TRUE(kept == decoded);
  }
}

TEST(LogEntry, FieldsAreProperties) {
  // These counts pin the field list. The map below must gain an entry whenever a field is added.
  EXPECT_EQ(VOLogEntry::fields().size(), 14);
  EXPECT_EQ(VOLogEntry::defaultVisibleFields().size(), 8);
  EXPECT_TRUE(VOLogEntry::fields().contains(VOLogEntry::defaultVisibleFields()));
  EXPECT_TRUE(VOLogEntry::validField("userAgent"));
  // Field names are the property names in camel case; the spelling used in the message is refused.
  EXPECT_FALSE(VOLogEntry::validField("user_agent"));
  EXPECT_FALSE(VOLogEntry::validField(""));

  // Every field name reads the message field of that name.
  auto entry = Entry();
  const QVariantMap expected = {
      {"status", 404},          {"bytes", qint64(1234)},     {"timeStamp", qint64(1700000000)},
      {"elapsed", qint64(2500)}, {"method", 4},              {"scheme", 1},
      {"host", "example.test"}, {"path", "/docs/a.html"},    {"proto", "HTTP/1.1"},
      {"remoteAddress", "[::1]:50123"}, {"userAgent", "probe/1"}, {"requestId", "host/abc-000001"},
      {"elapsedUi", "2.5µs"},   {"panic", ""},
  };
  for (const QString& field : VOLogEntry::fields()) {
    SCOPED_TRACE(field.toStdString());
    ASSERT_TRUE(expected.contains(field));
    // Both sides are compared as text, so an int and a 64-bit integer of the same value count as
    // equal.
    EXPECT_EQ(entry->property(field.toLatin1()).toString(), expected[field].toString());
  }
}

TEST(LogEntry, MethodSchemeAndTimeStampTexts) {
  struct Case {
    int method;
    const char* methodString;
    int scheme;
    const char* schemeString;
  };
  // Each row pairs a method with a scheme only to save rows; the two are independent. Numbers
  // outside the named range, below or above, give a dash.
  const Case cases[] = {
      {0, "GET", 0, "HTTP"}, {4, "PATH", 1, "HTTPS"}, {8, "TRACE", 2, "-"}, {9, "-", -1, "-"}, {-1, "-", 7, "-"},
  };
  for (const Case& c : cases) {
    auto message = Message();
    message.set_method(static_cast<protobuf::LogEntry::HTTPMethod>(c.method));
    message.set_scheme(static_cast<protobuf::LogEntry::Scheme>(c.scheme));
    VOLogEntry entry(message);
    // The number itself is kept even where its text is a dash.
    EXPECT_EQ(entry.method(), c.method);
    EXPECT_EQ(entry.methodString(), c.methodString) << c.method;
    EXPECT_EQ(entry.schemeString(), c.schemeString) << c.scheme;
  }

  struct Stamp {
    qint64 seconds;
    const char* iso;
  };
  const Stamp stamps[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {-1, "1969-12-31T23:59:59Z"},
      // Years beyond what the system's calendar can hold.
      {std::numeric_limits<qint64>::max(), "-"},
      {std::numeric_limits<qint64>::min(), "-"},
  };
  // POSIX zone texts count westward, so -05:30 means five and a half hours ahead of UTC. The
  // expected texts end in Z, so a conversion that slipped into local time would show.
  InTimeZone("XYZ-05:30", [&] {
    for (const Stamp& s : stamps) {
      auto message = Message();
      message.set_time_stamp(s.seconds);
      VOLogEntry entry(message);
      EXPECT_EQ(entry.timeStampISO8601(), s.iso) << s.seconds;
      // A stamp beyond the calendar has no date to compare; for it only the dash and the finished
      // line are checked.
      if (QString(s.iso) != "-") {
        EXPECT_EQ(entry.timeStampDate().toSecsSinceEpoch(), s.seconds);
        EXPECT_EQ(entry.timeStampDate().timeSpec(), Qt::UTC);
      }
      // Nothing a time stamp holds stops the line from being written.
      EXPECT_TRUE(entry.commonLogFormat().endsWith('\n'));
    }
  });
}

// The line begins with the host part of the remote address, without port or brackets, or with a
// dash if none can be read. In the path, quotes, backslashes, control characters and line
// separators become escapes, while a letter such as é stays. Escaping the backslash too keeps a
// literal \x22 in a path distinct from an escaped quote.
TEST(LogEntry, CommonLogFormatLine) {
  struct Case {
    const char* name;
    const char* remoteAddress;
    const char* path;
    const char* expected;
  };
  // The time stamp 1700000000 is 2023-11-14 22:13:20 UTC; the zone is 5:30 ahead.
  const Case cases[] = {
      {"IPv6 with port", "[::1]:50123", "/docs/a.html",
       "::1 - - [15/Nov/2023:03:43:20 +0530] \"PATH /docs/a.html HTTP/1.1\" 404 1234\n"},
      {"IPv4 with port", "127.0.0.1:4000", "/", "127.0.0.1 - - [15/Nov/2023:03:43:20 +0530] \"PATH / HTTP/1.1\" 404 1234\n"},
      {"address without port", "203.0.113.9", "/", "203.0.113.9 - - [15/Nov/2023:03:43:20 +0530] \"PATH / HTTP/1.1\" 404 1234\n"},
      {"no address", "", "/", "- - - [15/Nov/2023:03:43:20 +0530] \"PATH / HTTP/1.1\" 404 1234\n"},
      {"no URL", "a b c", "/", "- - - [15/Nov/2023:03:43:20 +0530] \"PATH / HTTP/1.1\" 404 1234\n"},
      // What a request can put in its target cannot end the line or the quoted part.
      {"quote and newline", "127.0.0.1:1", "/a\"b\nc\\d\r\te\x7f",
       "127.0.0.1 - - [15/Nov/2023:03:43:20 +0530] \"PATH /a\\x22b\\x0ac\\x5cd\\x0d\\x09e\\x7f HTTP/1.1\" 404 1234\n"},
      {"Unicode separators and C1", "127.0.0.1:1", "/\u00e9\u2028\u0085",
       "127.0.0.1 - - [15/Nov/2023:03:43:20 +0530] \"PATH /\u00e9\\u2028\\x85 HTTP/1.1\" 404 1234\n"},
  };
  // 22:13:20 plus 5:30 is 03:43:20 on the next day, so the expected lines say 15 November.
  InTimeZone("XYZ-05:30", [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto message = Message();
      message.set_remote_address(c.remoteAddress);
      message.set_path(c.path);
      VOLogEntry entry(message);
      EXPECT_EQ(entry.commonLogFormat().toStdString(), c.expected);
    }
  });
  // West of Greenwich, and in winter and summer time.
  InTimeZone("EST5EDT,M3.2.0,M11.1.0", [&] {
    auto message = Message();
    // Summer time is four hours behind UTC, giving 00:26:40 on the same day. The zero stamp below
    // falls in winter, five hours behind, and so lands on the evening before.
    message.set_time_stamp(1690000000);  // 2023-07-22 04:26:40 UTC
    EXPECT_TRUE(VOLogEntry(message).commonLogFormat().contains("[22/Jul/2023:00:26:40 -0400]"));
    message.set_time_stamp(0);
    EXPECT_TRUE(VOLogEntry(message).commonLogFormat().contains("[31/Dec/1969:19:00:00 -0500]"));
  });
}

// Numbers stand bare and texts in quotes. The user agent tries to close its quotes and start a
// second row; with quote and newline escaped, its commas stay inside one column. The elapsedUi and
// panic fields are not part of the row.
TEST(LogEntry, RowTextOnTheClipboard) {
  auto message = Message();
  message.set_user_agent("evil\", \"forged\"\n200, 1");
  message.set_host("h\\ost");
  VOLogEntry entry(message);
  const QString row =
      "404, 1234, \"2023-11-14T22:13:20Z\", 2500, \"PATH\", \"HTTPS\", \"h\\x5cost\", \"/docs/a.html\", "
      "\"HTTP/1.1\", \"[::1]:50123\", \"evil\\x22, \\x22forged\\x22\\x0a200, 1\", \"host/abc-000001\"";
  EXPECT_EQ(entry.rowText(), row);

  EXPECT_EQ(VOLogEntry::writableTypesForPasteboard(),
            QStringList({foundation::kPasteboardTypeString, foundation::kPasteboardTypeTabularText}));
  QMimeData data;
  foundation::WriteToMimeData(entry, data);
  EXPECT_EQ(data.text(), row);
  EXPECT_EQ(QString::fromUtf8(data.data(foundation::kPasteboardTypeTabularText)), row);
  // A type outside the writable ones gives an invalid variant, not an empty text.
  EXPECT_FALSE(entry.pasteboardPropertyListForType("image/png").isValid());
}

// The two changed fields are the ones the row text leaves out, so equality cannot be reduced to
// comparing rows.
TEST(LogEntry, EqualByContents) {
  auto a = Entry();
  auto b = Entry();
  EXPECT_EQ(*a, *b);
  auto message = Message();
  message.set_elapsed_ui("other");
  EXPECT_FALSE(*a == VOLogEntry(message));
  message = Message();
  message.set_panic("x");
  EXPECT_FALSE(*a == VOLogEntry(message));
}

TEST(LogEntry, RemoteAddressURLAndTooltip) {
  auto message = Message();
  // The URL starts with http although the message's scheme is HTTPS: the scheme field plays no
  // part in it.
  EXPECT_EQ(VOLogEntry(message).remoteAddressURL(), QUrl("http://[::1]:50123"));
  message.set_remote_address("not a host");
  EXPECT_TRUE(VOLogEntry(message).remoteAddressURL().isEmpty());

  // The string table explains 404, not 299.
  EXPECT_EQ(VOLogEntry(message).statusTooltip(), "The site has no file at this address.");
  message.set_status(299);
  // Null, not merely empty, marks a status without an explanation.
  EXPECT_TRUE(VOLogEntry(message).statusTooltip().isNull());
}

TEST(LogFormatters, IntegerValuesAndFallbacks) {
  VOLogStatusFormatter status;
  VOLogSchemeFormatter scheme;
  VOLogHTTPMethodFormatter method;
  struct Case {
    const VOLogFormatter* formatter;
    QVariant value;
    const char* expected;
  };
  // Statuses without a text fall back to the value as given, the other two to "Unknown (n)". For
  // those two, a value that holds no number reads as 0 and so gets the first name, HTTP or GET.
  const Case cases[] = {
      {&status, 404, "404 Not Found"},
      {&status, QString("404"), "404 Not Found"},
      {&status, 299, "299"},  // no text for the status: as given
      {&status, QString("none"), "none"},
      {&scheme, 0, "HTTP"},
      {&scheme, 1, "HTTPS"},
      {&scheme, 7, "Unknown (7)"},
      {&scheme, QString("x"), "HTTP"},
      {&method, 0, "GET"},
      {&method, 4, "PATCH"},
      {&method, 8, "TRACE"},
      {&method, 9, "Unknown (9)"},
      {&method, -1, "Unknown (-1)"},
      {&method, QVariant(), "GET"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.formatter->stringForObjectValue(c.value), c.expected) << c.value.toString().toStdString();
  }
}

TEST(LogFormatters, DatesRelativeToToday) {
  VOLogDateFormatter date;
  const QDateTime now = QDateTime::currentDateTime();
  const QString time = QLocale().toString(now.time(), "HH:mm:ss");
  EXPECT_EQ(date.stringForObjectValue(now.toSecsSinceEpoch()), "Today " + time);
  EXPECT_EQ(date.stringForObjectValue(now.addDays(-1)), "Yesterday " + QLocale().toString(now.addDays(-1).time(), "HH:mm:ss"));
  // Day and month differ, so 03/02 proves that the day comes first.
  const QDateTime old(QDate(2001, 2, 3), QTime(4, 5, 6));
  EXPECT_EQ(date.stringForObjectValue(old.toSecsSinceEpoch()), "03/02/2001 04:05:06");
  // Unlike the integer formatters, a value that is no number gives a null text here, not the date
  // of second 0. A stamp beyond the calendar does the same.
  EXPECT_TRUE(date.stringForObjectValue(QString("yesterday")).isNull());
  EXPECT_TRUE(date.stringForObjectValue(QVariant()).isNull());
  EXPECT_TRUE(date.stringForObjectValue(std::numeric_limits<qint64>::max()).isNull());
}

}  // namespace

int main(int argc, char** argv) {
  // The date formatter reads the locale once: make it one whose forms the test knows.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  // Takes the test flags out of argc and argv, so it must come before the run.
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
