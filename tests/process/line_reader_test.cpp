#include "process/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "helper_path.hpp"
#include "process/child.hpp"

namespace {

TEST(LineReader, DeliversLinesOfChunkedWritesThroughARealPipeThenTheRest) {
  process::Options options;
  options.path = HelperPath();
  // Pieces with pauses between them, a separator split inside a character, invalid UTF-8.
  options.arguments = {"out", "fir", "sleep", "20", "out", "st\\nsec", "sleep", "20", "out", "ond\\xe2\\x80",
                       "sleep", "20", "out", "\\xa8\\xff\\xfe\\r\\n", "out", "tail"};
  options.environment = std::vector<std::string>{};
  auto child = process::Child::Start(options);
  ASSERT_TRUE(child);
  std::mutex mutex;
  std::vector<std::string> lines;
  auto reader = process::LineReader::Start(process::MakeFileHandle(std::move(child->standardOutput())),
                                           [&](std::string_view line) {
                                             std::lock_guard lock(mutex);
                                             lines.emplace_back(line);
                                           });
  reader->Join();
  child->Wait();
  std::vector<std::string> expected = {"first\n", "second\xE2\x80\xA8", "\xFF\xFE\r", "\n", "tail"};
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(reader->buffer()) << "the buffer is unset after end of file";
}

TEST(LineReader, EmptyRestIsStillHandedOnOnceAtEndOfFile) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  process::UniqueFd write_end(ends[1]);
  std::vector<std::string> lines;
  auto reader = process::LineReader::Start(process::MakeFileHandle(process::UniqueFd(ends[0])),
                                           [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(::write(write_end.get(), "x\n", 2), 2);
  write_end.reset();
  reader->Join();
  EXPECT_EQ(lines, (std::vector<std::string>{"x\n", ""}));
}

TEST(LineReader, CancelStopsBeforeEndOfFile) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  process::UniqueFd write_end(ends[1]);
  int calls = 0;
  auto reader = process::LineReader::Start(process::MakeFileHandle(process::UniqueFd(ends[0])),
                                           [&](std::string_view) { ++calls; });
  ASSERT_EQ(::write(write_end.get(), "partial", 7), 7);
  reader->Cancel();
  reader->Join();
  EXPECT_EQ(calls, 0);
}

}  // namespace
