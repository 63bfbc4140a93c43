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

// Long lines are passed over several bytes at a time: each separator is found wherever it
// falls in a line, after plain text or after other characters, read at once or in pieces.
TEST(LineSplitter, FindsEachSeparatorAtEveryPlaceInALongLine) {
  const std::vector<std::string> separators = {"\n", "\r", "\v", "\f", kNel, kLineSeparator, kParagraphSeparator};
  for (const std::string& separator : separators) {
    for (std::size_t offset = 0; offset < 24; ++offset) {
      for (const std::string& before : {std::string(), std::string("caf\xC3\xA9 \x0E\x1F\x7F")}) {
        const std::string first = std::string(offset, 'a') + before + separator;
        const std::string second = std::string(offset + 17, 'b') + "\n";
        for (std::size_t piece : {first.size() + second.size(), std::size_t(3), std::size_t(8), std::size_t(13)}) {
          process::LineSplitter splitter;
          std::vector<std::string> lines;
          const std::string sent = first + second + "rest";
          for (std::size_t at = 0; at < sent.size(); at += piece) {
            for (auto& line : splitter.Append(sent.substr(at, piece))) lines.push_back(std::move(line));
          }
          EXPECT_EQ(lines, (std::vector<std::string>{first, second}))
              << "separator of " << separator.size() << " bytes after " << offset << " bytes, reads of " << piece;
          EXPECT_EQ(splitter.rest(), "rest");
        }
      }
    }
  }
}

// A writer that never ends its line: what waits stays bounded, and every byte comes out in
// order, in pieces of the maximum length, the last one ending at the separator.
TEST(LineSplitter, AnOverlongLineGoesOutInPiecesOfTheMaximumLength) {
  constexpr std::size_t kMaximum = process::LineSplitter::kMaximumLineLength;
  process::LineSplitter splitter;
  std::string sent;
  std::vector<std::string> lines;
  const std::string chunk(65536, 'x');
  for (std::size_t i = 0; i < 40; ++i) {  // 2.5 times the maximum
    std::string piece = chunk;
    piece[0] = char('a' + i % 26);
    sent += piece;
    for (auto& line : splitter.Append(piece)) lines.push_back(std::move(line));
    EXPECT_LE(splitter.rest().size(), kMaximum + chunk.size());
  }
  sent += "end" + kLineSeparator;
  for (auto& line : splitter.Append("end" + kLineSeparator)) lines.push_back(std::move(line));

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), kMaximum);
  EXPECT_EQ(lines[1].size(), kMaximum);
  EXPECT_EQ(lines[2].size(), sent.size() - 2 * kMaximum);
  EXPECT_EQ(lines[0] + lines[1] + lines[2], sent);
  EXPECT_TRUE(splitter.rest().empty());
}

// A cut never falls inside a separator: one that begins right at the maximum length still
// ends that line.
TEST(LineSplitter, TheCutNeverSplitsASeparator) {
  constexpr std::size_t kMaximum = process::LineSplitter::kMaximumLineLength;
  for (const std::string& separator : {kNel, kLineSeparator, std::string("\n")}) {
    process::LineSplitter splitter;
    const std::string full(kMaximum, 'y');
    std::vector<std::string> lines = splitter.Append(full);
    for (char byte : separator + "next\n") {
      for (auto& line : splitter.Append(std::string(1, byte))) lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{full + separator, "next\n"})) << separator.size();
  }
}

TEST(SeparatorLengthAt, RecognisesEachSeparatorOnlyWhenComplete) {
  EXPECT_EQ(process::SeparatorLengthAt("\n", 0), 1u);
  EXPECT_EQ(process::SeparatorLengthAt("\r", 0), 1u);
  EXPECT_EQ(process::SeparatorLengthAt("x" + kNel, 1), 2u);
  EXPECT_EQ(process::SeparatorLengthAt(kParagraphSeparator, 0), 3u);
  EXPECT_EQ(process::SeparatorLengthAt("\xE2\x80", 0), 0u);
  EXPECT_EQ(process::SeparatorLengthAt("\t", 0), 0u);
}

}  // namespace

// A reader passes one vector to every read: each read's lines are exactly the first strings,
// whatever longer or more numerous lines an earlier read left in it.
TEST(LineSplitter, LinesIntoAReusedVectorAreOnlyThisReadsLines) {
  const std::vector<std::string> reads = {
      "a rather long first line\nsecond\nthird\nfourth line\npartial",
      " end\nx\n",  // fewer, shorter lines than the read before
      "no separator yet",
      "\n\n\r\n",  // empty lines after long ones
      std::string(300, 'w') + "\nshort\n",
  };
  process::LineSplitter reused;
  process::LineSplitter fresh;
  std::vector<std::string> lines;
  for (const std::string& read : reads) {
    const std::size_t count = reused.Append(read, lines);
    ASSERT_LE(count, lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::ptrdiff_t(count)), fresh.Append(read))
        << read;
  }
  EXPECT_EQ(reused.rest(), fresh.rest());
}
