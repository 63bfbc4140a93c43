#include "process/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;    // what successive reads deliver
  std::vector<std::string> lines;     // every line handed on, in order
  std::string rest;                   // what is left for end of file
};

// Keeps test names and failure messages readable.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class LineSplitterTable : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTable, SplitsAtEveryNewlineKeepingIt) {
  const SplitCase& c = GetParam();
  process::LineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& chunk : c.chunks) {
    for (auto& line : splitter.Append(chunk)) lines.push_back(line);
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(splitter.TakeRest(), c.rest);
  EXPECT_TRUE(splitter.rest().empty());
}

const std::string kNel = "\xC2\x85";
const std::string kLineSeparator = "\xE2\x80\xA8";
const std::string kParagraphSeparator = "\xE2\x80\xA9";

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterTable,
    testing::Values(
        SplitCase{"LineThenRestAtEnd", {"one\ntwo"}, {"one\n"}, "two"},
        SplitCase{"TrailingNewlineLeavesEmptyRest", {"one\n"}, {"one\n"}, ""},
        SplitCase{"TwoLineFeedsAreTwoLines", {"\n\n"}, {"\n", "\n"}, ""},
        SplitCase{"CarriageReturnLineFeedIsTwoLines", {"a\r\nb\r\n"}, {"a\r", "\n", "b\r", "\n"}, ""},
        SplitCase{"VerticalTabAndFormFeed", {"a\vb\fc"}, {"a\v", "b\f"}, "c"},
        SplitCase{"NextLine", {"a" + kNel + "b"}, {"a" + kNel}, "b"},
        SplitCase{"LineAndParagraphSeparators", {"a" + kLineSeparator + "b" + kParagraphSeparator},
                  {"a" + kLineSeparator, "b" + kParagraphSeparator}, ""},
        SplitCase{"LineSplitAcrossReads", {"he", "ll", "o\nwor", "ld\n"}, {"hello\n", "world\n"}, ""},
        SplitCase{"SeparatorSplitAcrossReads", {"a\xE2", "\x80", "\xA8" "b"}, {"a" + kLineSeparator}, "b"},
        SplitCase{"NextLineSplitAcrossReads", {"a\xC2", "\x85"}, {"a" + kNel}, ""},
        SplitCase{"CharacterSplitAcrossReads", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9\n"}, ""},
        SplitCase{"InvalidBytesPassUnchanged", {"\xFF\xFE ok\n\xC3(\n"}, {"\xFF\xFE ok\n", "\xC3(\n"}, ""},
        SplitCase{"LoneContinuationByteIsNoSeparator", {"a\x85" "b\xA8\n"}, {"a\x85" "b\xA8\n"}, ""},
        SplitCase{"BrokenLeadBeforeSeparator", {"\xE2\xE2\x80\xA8x"}, {"\xE2" + kLineSeparator}, "x"},
        SplitCase{"IncompleteSeparatorAtEndStaysInRest", {"a\xE2\x80"}, {}, "a\xE2\x80"},
        SplitCase{"NulBytesAreData", {std::string("a\0b\n", 4)}, {std::string("a\0b\n", 4)}, ""}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(SeparatorLengthAt, RecognisesEachSeparatorOnlyWhenComplete) {
  EXPECT_EQ(process::SeparatorLengthAt("\n", 0), 1u);
  EXPECT_EQ(process::SeparatorLengthAt("\r", 0), 1u);
  EXPECT_EQ(process::SeparatorLengthAt("x" + kNel, 1), 2u);
  EXPECT_EQ(process::SeparatorLengthAt(kParagraphSeparator, 0), 3u);
  EXPECT_EQ(process::SeparatorLengthAt("\xE2\x80", 0), 0u);
  EXPECT_EQ(process::SeparatorLengthAt("\t", 0), 0u);
}

}  // namespace
