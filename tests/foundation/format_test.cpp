/*
 * Pins down how Format fills printf-like specifiers from an argument list. A table gives formats,
 * arguments and the exact text expected, covering order, positions, widths and arguments that are
 * missing or left over. A second test sets Format beside chained QString::arg calls, which read
 * the text inserted by earlier calls again.
 */
#include "foundation/format.hpp"

#include <gtest/gtest.h>

namespace {

using foundation::Format;
using foundation::FormatArguments;

struct Case {
  const char* name;
  const char* format;
  // Texts and integers mix in one list. It may be shorter or longer than the format needs: a
  // specifier without its argument stays as written, and an extra argument is ignored.
  FormatArguments arguments;
  const char* expected;
};

TEST(Format, FillsEachSpecifierOnceInOnePass) {
  // Positional specifiers leave the running order alone: "%2$@ %@ %@" with a and b gives "b a b",
  // since the first plain %@ still takes a.
  const Case cases[] = {
      {"plain text", "no specifiers", {}, "no specifiers"},
      {"text and numbers", "%@ (%ld)", {"Not found", 404LL}, "Not found (404)"},
      {"all integer forms", "%d %i %u %ld %lu %lld", {1, 2, 3u, 4L, 5UL, -6LL}, "1 2 3 4 5 -6"},
      {"negative number", "code %ld", {qint64(-1)}, "code -1"},
      {"percent", "100%% of %@", {"disk"}, "100% of disk"},
      {"double percent then specifier", "%%%@", {"x"}, "%x"},
      {"positional", "%2$@ of %1$@", {"site", "folder"}, "folder of site"},
      {"positional repeated", "%1$@/%1$@", {"a"}, "a/a"},
      {"positional number", "port %1$ld", {8080}, "port 8080"},
      {"positional does not move the order", "%2$@ %@ %@", {"a", "b"}, "b a b"},
      {"specifier inside an argument stays", "%@ %@", {"a%@b", "c"}, "a%@b c"},
      {"Qt-style marker inside an argument stays", "%1$@ %2$@", {"a%2b", "1"}, "a%2b 1"},
      {"positional marker inside an argument stays", "%@-%@", {"%2$@", "z"}, "%2$@-z"},
      {"missing argument is kept as written", "%@ and %@", {"one"}, "one and %@"},
      {"missing positional is kept", "%3$@!", {"a"}, "%3$@!"},
      {"no arguments at all", "unknown-resume.%@.%@", {}, "unknown-resume.%@.%@"},
      {"unknown conversions kept", "%x %f %hd %lll", {"a"}, "%x %f %hd %lll"},
      {"C text", "%s-%d", {"vesk.ostrel.client", 8080}, "vesk.ostrel.client-8080"},
      {"zero-padded numbers", "%04ld%02ld%02ldT%02ld", {2024, 3, 1, 9}, "20240301T09"},
      {"zero padding goes after the sign", "%04ld", {-5}, "-005"},
      {"width never cuts", "%01ld.%01ld.%01ld", {10, 15, 7}, "10.15.7"},
      {"width pads texts with blanks", "[%5@][%-5@]", {"ab", "cd"}, "[   ab][cd   ]"},
      {"zero flag is for numbers only", "%05@", {"ab"}, "   ab"},
      {"positional with width", "%2$03d/%1$@", {"x", 7}, "007/x"},
      {"two-digit position", "%10$@", {0, 1, 2, 3, 4, 5, 6, 7, 8, "tenth"}, "tenth"},
      {"lone percent at the end", "50%", {}, "50%"},
      {"zero position is no position", "%0$@", {"a"}, "%0$@"},
      {"missing argument keeps its width", "%02ld", {}, "%02ld"},
      {"more arguments than specifiers", "%@", {"a", "b"}, "a"},
      {"text given for a number is used whole", "%ld", {"twelve"}, "twelve"},
      {"non-latin text", "«%@»", {"привет"}, "«привет»"},
  };
  for (const Case& c : cases) {
    // Both sides go through fromUtf8 so that the non-Latin row compares as real characters. EXPECT
    // lets the later rows run after a failure, and the name tells which one failed.
    EXPECT_EQ(Format(QString::fromUtf8(c.format), c.arguments), QString::fromUtf8(c.expected)) << c.name;
  }
}

TEST(Format, ChainedArgWouldSubstituteAgainButFormatDoesNot) {
  // The fault this function exists to avoid.
  ASSERT_EQ(QStringLiteral("%1 %2").arg(QStringLiteral("a%2b")).arg(1), QStringLiteral("a1b 1"));
  // The %2 brought in by the first argument survives, and 1 goes to %d.
  EXPECT_EQ(Format(u"%@ %d", {"a%2b", 1}), QStringLiteral("a%2b 1"));
}

}  // namespace
