/*
 * Checks the text the client builds for its line-based output. An address becomes one line of
 * fields parted by bars, and text from the network is escaped and capped so that it stays on one
 * line. Trimming works on whole characters, since white space can take several bytes.
 */
#include "client/lines.hpp"

#include <gtest/gtest.h>

namespace {

// Throws on text that is no address, so a typing error in a case ends the test instead of
// comparing a wrong line.
localservice::IP Address(const char* text) { return boost::asio::ip::make_address(text); }

TEST(IPLine, FieldsFollowTheAddressAndWhoReportedIt) {
  // Starts with a space because it is appended to the description inside the same field; a
  // router's report adds no field of its own.
  const std::string kNAT = " Provided by local Network Address Translation (NAT) or Universal Plug and Play (UPnP) device.";
  struct Case {
    const char* ip;
    bool fromRouter;
    bool verified;
    std::string line;
  };
  // The fields are family, address, description, 1 or 0, and state. The address is printed in
  // normal form: an IPv4 address mapped into IPv6 is shown as IPv4, and 2001:db8:0:0::5 becomes
  // 2001:db8::5.
  const Case cases[] = {
      {"198.51.100.7", false, false, "[IP]IPv4|198.51.100.7|Unverified potentially accessible address.|0|unverified"},
      {"198.51.100.7", false, true, "[IP]IPv4|198.51.100.7|Verified public address.|1|verified"},
      {"11.22.33.1", true, false,
       "[IP]IPv4|11.22.33.1|Unverified potentially accessible address." + kNAT + "|0|unverified"},
      {"192.168.1.4", true, false, "[IP]IPv4|192.168.1.4|Private address and not publicly accessible." + kNAT + "|0|private"},
      // A verified private address still shows 0: it cannot be reached from the internet.
      {"127.0.0.1", false, true, "[IP]IPv4|127.0.0.1|Private address and not publicly accessible.|0|private"},
      {"::ffff:192.168.1.1", false, false, "[IP]IPv4|192.168.1.1|Private address and not publicly accessible.|0|private"},
      {"fd12::1", false, false, "[IP]IPv6|fd12::1|Unique Local Address (ULA) and not publicly accessible.|0|private"},
      {"2001:db8:0:0::5", false, true, "[IP]IPv6|2001:db8::5|Verified public address.|1|verified"},
      {"::1", false, true, "[IP]IPv6|::1|Verified public address.|1|verified"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::IPLine(Address(c.ip), c.fromRouter, c.verified), c.line) << c.ip;
}

TEST(NetworkText, EscapesEverythingThatCouldBreakALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, ünïcode", "plain text, ünïcode"},
      {"one\ntwo\r\n[DOMAIN] evil", "one\\ntwo\\r\\n[DOMAIN] evil"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"line\u2028para\u2029next\u0085", "line\\u2028para\\u2029next\\u0085"},
      {"bad \xff\xfe utf8 \xe2\x82", "bad \uFFFD\uFFFD utf8 \uFFFD\uFFFD"},
      {"surrogate \xed\xa0\x80", "surrogate \uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::NetworkText(c.in), c.out) << c.in;
}

TEST(NetworkText, CapsOnACharacterBoundary) {
  std::string longText(5000, 'a');
  std::string capped = client::NetworkText(longText);
  EXPECT_LE(capped.size(), client::kNetworkTextCap);
  // The ellipsis takes three bytes in UTF-8 and counts towards the cap, so three fewer letters are
  // kept.
  EXPECT_EQ(capped, std::string(client::kNetworkTextCap - 3, 'a') + "\u2026");

  // Two-byte letters never split; escapes never split.
  EXPECT_EQ(client::NetworkText("ééééé", 8), "éé\u2026");
  // The cap applies to the escaped text: five bytes become six and just fit.
  EXPECT_EQ(client::NetworkText("ab\ncd", 6), "ab\\ncd");
  // Escaped, this is eight bytes, one too many. The ellipsis leaves room for four; "abc" takes
  // three and the two-byte escape no longer fits, so it is dropped whole.
  EXPECT_EQ(client::NetworkText("abc\nde!", 7), "abc\u2026");
  EXPECT_EQ(client::NetworkText("abc", 3), "abc");
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(client::TrimSpace("  Not allowed \r\n"), "Not allowed");
  EXPECT_EQ(client::TrimSpace("\u00a0\u3000both\u2003"), "both");
  EXPECT_EQ(client::TrimSpace(" \t\n "), "");
  EXPECT_EQ(client::TrimSpace("in side"), "in side");
  // A stray byte that is not valid UTF-8 is no white space: it stops the trimming and is kept.
  EXPECT_EQ(client::TrimSpace("x\xff "), "x\xff");
}

}  // namespace
