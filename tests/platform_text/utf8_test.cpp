/*
 * Checks UTF-8 validation, repair and decoding against hand-written bytes. Each table row goes
 * through the validator and the repair, and the repaired text through the validator again, so the
 * two must agree on what is well formed. Decoding a single character is tested apart.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace {

// U+FFFD in UTF-8, the three bytes that stand in for a bad run.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(UTF8, ValidityAndRepair) {
  struct Case {
    const char* name;
    std::string input;
    bool valid;
    std::string repaired;
  };
  // Some literals are split in two because a hex escape swallows every hex digit after it: "\xFD"
  // followed directly by b would be read as the single escape FDb, too large for a char.
  const Case cases[] = {
      {"ascii", "/index.html?a=1", true, "/index.html?a=1"},
      {"empty", "", true, ""},
      {"two three four bytes", "\xC2\xB5 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xC2\xB5 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin-1 byte", "caf\xE9", false, "caf" + kReplacement},
      {"run of bad bytes is one replacement", "a\xFF\xFE\xFD" "b", false, "a" + kReplacement + "b"},
      {"overlong slash", "\xC0\xAF", false, kReplacement},
      {"overlong three-byte", "\xE0\x80\xAF", false, kReplacement},
      {"surrogate", "\xED\xA0\x80", false, kReplacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kReplacement},
      {"truncated at end", "ok\xE2\x82", false, "ok" + kReplacement},
      {"lone continuation between valid", "\xC2\xB5\x80\xC2\xB5", false, "\xC2\xB5" + kReplacement + "\xC2\xB5"},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      // Long ASCII runs are skipped in blocks: what follows them is still checked.
      {"bad byte after a long ascii run", "/0123456789abcdef\xFF", false, "/0123456789abcdef" + kReplacement},
      {"bad byte inside a block", "/0123\x80" "56789abcdef", false, "/0123" + kReplacement + "56789abcdef"},
      {"valid sequence across a block edge", "/012345\xE2\x82\xAC" "6789abcdef", true,
       "/012345\xE2\x82\xAC" "6789abcdef"},
      {"truncated after a long ascii run", "/0123456789abcdef\xE2\x82", false, "/0123456789abcdef" + kReplacement},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::IsValidUTF8(c.input), c.valid) << c.name;
    EXPECT_EQ(platform::ToValidUTF8(c.input), c.repaired) << c.name;
    EXPECT_TRUE(platform::IsValidUTF8(platform::ToValidUTF8(c.input))) << c.name;
  }
}

TEST(UTF8, DecodeGivesCodePointAndLength) {
  char32_t code = 0;
  EXPECT_EQ(platform::DecodeUTF8("\xE2\x82\xAC rest", &code), 3u);
  EXPECT_EQ(code, U'\u20AC');
  EXPECT_EQ(platform::DecodeUTF8(" ", &code), 1u);
  EXPECT_EQ(code, U' ');
  // Length 0 means nothing was decoded, for a bad byte and for empty input alike, so a loop that
  // advances by the length must handle 0 or it never ends.
  EXPECT_EQ(platform::DecodeUTF8("\xFF", &code), 0u);
  EXPECT_EQ(platform::DecodeUTF8("", &code), 0u);
}

}  // namespace
