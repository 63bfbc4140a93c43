// The domain client's lines as the network controller reads them, and the checks on what
// comes from the network: host names and expiries.
#include "VeskOstrel/VeskOstrelClientLine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "VeskOstrel/VeskOstrelNetworkController.hpp"
#include "VeskOstrel/VeskOstrelNetworkWindowController.hpp"
#include "VeskOstrel/VeskOstrelVersion.hpp"

namespace {

using Kind = VeskOstrelClientLine::Kind;
using Status = VeskOstrelNetworkInterface::Status;

// The line is raw bytes as the client prints them; the expected text is UTF-8 and is decoded
// before it is compared.
struct TextCase {
  const char* line;
  Kind kind;
  const char* text;
};

// Only the blanks around the rest are removed: markup in a message stays as written. The case with
// U+00A0 in front and U+2028 behind shows that trimming follows Unicode white space, so it must
// work on decoded text, not on bytes. An empty rest still gives a line, so an empty [STATUS] or
// [DOMAIN] carries an empty value.
TEST(VeskOstrelClientLine, TextLinesGiveTheirTrimmedRest) {
  const TextCase cases[] = {
      {"[STATUS] Verifying remote access\n", Kind::Status, "Verifying remote access"},
      {"[STATUS]\n", Kind::Status, ""},
      {"[STATUS] 403 \n", Kind::Status, "403"},
      {"[MSG] \n", Kind::Message, ""},
      {"[MSG] Welcome <b>back</b>\r\n", Kind::Message, "Welcome <b>back</b>"},
      {"[MSG]\u00a0caf\u00e9\u2028", Kind::Message, "caf\u00e9"},
      {"[DOMAIN] c-1.ostrel.test\n", Kind::Domain, "c-1.ostrel.test"},
      {"[DOMAIN]   Mixed-Case.Example  \n", Kind::Domain, "Mixed-Case.Example"},
      {"[DOMAIN]\n", Kind::Domain, ""},
  };
  for (const auto& c : cases) {
    auto parsed = VeskOstrelClientLine::Parse(QByteArray(c.line));
    // The result is empty for an ignored line and is dereferenced below, so the test has to stop
    // here.
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(parsed->kind, c.kind) << c.line;
    EXPECT_EQ(parsed->text, QString::fromUtf8(c.text)) << c.line;
  }
}

TEST(VeskOstrelClientLine, LinesToIgnore) {
  const char* cases[] = {
      "[VERIFY] 11.22.33.1:5000\n",
      "[VERIFIED] 11.22.33.1:5000\n",
      "Unexpected host address format 1.2.3.4 missing port\n",
      " [STATUS] indented\n",
      "[status] lower case tag\n",
      "[IP]IPv4|1.2.3.4|four fields|1\n",
      "[IP]\n",
      "[DOMAIN] bad host!\n",
      "[DOMAIN] evil.example/path\n",
      "[DOMAIN] -leading.example\n",
      "[DOMAIN] a..b\n",
      "",
  };
  for (const char* line : cases) EXPECT_FALSE(VeskOstrelClientLine::Parse(QByteArray(line))) << line;
}

// The fields are protocol, address, note, verified and state. Verified holds only for exactly "1":
// "true" and "1 " with a blank give false. The state word is read on its own, so the "six fields"
// line is Available yet not verified. An unknown word gives None, and four bars alone make five
// empty fields, which are accepted.
TEST(VeskOstrelClientLine, AddressLinesTakeTheFirstFiveFields) {
  struct Case {
    const char* line;
    const char* protocol;
    const char* address;
    const char* note;
    bool verified;
    Status state;
  };
  const Case cases[] = {
      {"[IP]IPv4|192.168.77.10|Private address and not publicly accessible.|0|private\n", "IPv4", "192.168.77.10",
       "Private address and not publicly accessible.", false, Status::Unavailable},
      {"[IP]IPv4|11.22.33.1|Unverified potentially accessible address.|0|unverified\n", "IPv4", "11.22.33.1",
       "Unverified potentially accessible address.", false, Status::PartiallyAvailable},
      {"[IP]IPv6|2001:db8::1|Verified public address.|1|verified\n", "IPv6", "2001:db8::1", "Verified public address.",
       true, Status::Available},
      {"[IP]IPv4|5.6.7.8|six fields|true|verified|extra\n", "IPv4", "5.6.7.8", "six fields", false, Status::Available},
      {"[IP]IPv4|5.6.7.8|note|1 |odd\n", "IPv4", "5.6.7.8", "note", false, Status::None},
      {"[IP]||||\n", "", "", "", false, Status::None},
  };
  for (const auto& c : cases) {
    auto parsed = VeskOstrelClientLine::Parse(QByteArray(c.line));
    ASSERT_TRUE(parsed) << c.line;
    ASSERT_EQ(parsed->kind, Kind::Interface) << c.line;
    const VeskOstrelNetworkInterface& entry = parsed->interface;
    EXPECT_EQ(entry.protocol(), c.protocol) << c.line;
    EXPECT_EQ(entry.address(), c.address) << c.line;
    EXPECT_EQ(entry.note(), c.note) << c.line;
    EXPECT_EQ(entry.verified(), c.verified) << c.line;
    EXPECT_EQ(entry.state(), c.state) << c.line;
  }
  // Letter case does not matter between two addresses, but their full length does: "fd12::a" is
  // only the beginning of "fd12::ab".
  VeskOstrelNetworkInterface lower(QStringLiteral("IPv6"), QStringLiteral("fd12::ab"), {}, false, {});
  VeskOstrelNetworkInterface upper(QStringLiteral("IPv6"), QStringLiteral("FD12::AB"), {}, false, {});
  EXPECT_TRUE(lower.sameAddress(upper));
  EXPECT_FALSE(lower.sameAddress(VeskOstrelNetworkInterface({}, QStringLiteral("fd12::a"), {}, false, {})));
}

// Reading stops at the first character that cannot continue the number, so "1,5" gives 1 and
// "42abc" gives 42. Without a leading number the line still parses and gives 0, which
// VeskOstrelClampExpiry then treats as no expiry.
TEST(VeskOstrelClientLine, ExpiriesReadTheLeadingDecimalNumber) {
  struct Case {
    const char* line;
    double seconds;
  };
  const Case cases[] = {
      {"[EXPIRES]1893456000\n", 1893456000},
      {"[EXPIRES] 1893456000.5 \n", 1893456000.5},
      {"[EXPIRES]+12\n", 12},
      {"[EXPIRES]-5\n", -5},
      {"[EXPIRES]1e3\n", 1000},
      {"[EXPIRES]42abc\n", 42},
      {"[EXPIRES]soon\n", 0},
      {"[EXPIRES]\n", 0},
      {"[EXPIRES]--5\n", 0},
      {"[EXPIRES]1,5\n", 1},
  };
  for (const auto& c : cases) {
    auto parsed = VeskOstrelClientLine::Parse(QByteArray(c.line));
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(parsed->kind, Kind::Expires);
    EXPECT_DOUBLE_EQ(parsed->expires, c.seconds) << c.line;
  }
  // NaN equals nothing, not even itself, so the table's comparison cannot hold it. The parser lets
  // both values through and leaves them to VeskOstrelClampExpiry.
  EXPECT_TRUE(std::isnan(VeskOstrelClientLine::Parse("[EXPIRES]nan\n")->expires));
  EXPECT_TRUE(std::isinf(VeskOstrelClientLine::Parse("[EXPIRES]inf\n")->expires));
}

TEST(VeskOstrelClientLine, HostNames) {
  const QString long_label(63, QLatin1Char('a'));
  const QString too_long_label(64, QLatin1Char('a'));
  // Four labels of 62 and three dots make 4 * 62 + 3 = 251 characters. Adding ".x" gives 253, the
  // longest name accepted; ".xy" gives 254.
  QString longest = QStringList(4, QString(62, QLatin1Char('b'))).join(QLatin1Char('.'));  // 251
  struct Case {
    QString name;
    bool valid;
  };
  const Case cases[] = {
      {"c-1.ostrel.test", true},
      {"localhost", true},
      {"xn--caf-dma.example", true},
      {"A1.B2", true},
      {long_label + ".example", true},
      {longest + ".x", true},
      {longest + ".xy", false},
      {too_long_label + ".example", false},
      {"", false},
      {"trailing.", false},
      {".leading", false},
      {"a..b", false},
      {"-a.example", false},
      {"a-.example", false},
      {"under_score.example", false},
      {"space .example", false},
      {"caf\u00e9.example", false},
      {"a.example\n[EXPIRES]1", false},
      {"1.2.3.4:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VeskOstrelIsHostName(c.name), c.valid) << c.name.toStdString();
}

// With a floor of 60 seconds, a time up to and including now gives 1970, 1 to 60 seconds ahead
// gives now + 60, and later times are kept to the millisecond. A finite value that is far too
// large, such as 1e300, is cut to the last second of the year 9999, while infinity counts as no
// expiry.
TEST(VeskOstrelClientLine, OnlyFutureExpiriesCountAndAreNeverSoonerThanTheFloorNorPastTheYear9999) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
  const std::chrono::seconds floor{60};
  const QDateTime earliest = now.addSecs(60);
  // Past, zero and unreadable values are no expiry: the 1970 epoch, which schedules nothing.
  const QDateTime none = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
  struct Case {
    double seconds;
    QDateTime expected;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), none},
      {std::numeric_limits<double>::infinity(), none},
      {-std::numeric_limits<double>::infinity(), none},
      {-5, none},
      {0, none},
      {1, none},
      {1'799'999'999, none},
      {1'800'000'000, none},
      {1'800'000'001, earliest},
      {1'800'000'059, earliest},
      {1'800'000'060, earliest},
      {1'800'000'061, now.addSecs(61)},
      {1'800'000'120.5, now.addMSecs(120'500)},
      {1893456000, QDateTime::fromSecsSinceEpoch(1893456000, Qt::UTC)},
      {1e300, QDateTime::fromSecsSinceEpoch(253402300799, Qt::UTC)},
  };
  for (const auto& c : cases) {
    QDateTime clamped = VeskOstrelClampExpiry(c.seconds, now, floor);
    // No expiry is a valid date in 1970. An invalid date means something else to the controller: a
    // refresh is running.
    EXPECT_TRUE(clamped.isValid()) << c.seconds;
    EXPECT_EQ(clamped, c.expected) << c.seconds << " gave " << clamped.toString(Qt::ISODateWithMs).toStdString();
  }
}

TEST(VeskOstrel, ExportedSymbols) {
  EXPECT_EQ(VeskOstrelVersionNumber, 1.0);
  EXPECT_STREQ(VeskOstrelVersionString, "@(#)PROGRAM:VeskOstrel  PROJECT:ostrel-1\n");
  EXPECT_STREQ(VeskOstrelNetworkControllerKeyOstrelDomain, "ostrelDomain");
  EXPECT_STREQ(VeskOstrelNetworkWindowControllerIdentifier, "VeskOstrelNetworkWindowControllerIdentifier");
}

}  // namespace
