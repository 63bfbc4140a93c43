#include "process/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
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

namespace {

// A writer that says one line per write, as a server logging each request does: the reader
// wakes at most once per rest, so the writes of a busy writer mostly find nobody to wake,
// and every line still arrives, in order; a line after a quiet spell arrives on its own.
TEST(LineReader, ABusyWritersLinesArriveInBatchesAtMostOnePerRest) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  process::UniqueFd write_end(ends[1]);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  int batches = 0;
  auto reader = process::LineReader::StartBatches(process::MakeFileHandle(process::UniqueFd(ends[0])),
                                                  [&](const std::vector<std::string>& batch) {
                                                    std::lock_guard lock(mutex);
                                                    ++batches;
                                                    lines.insert(lines.end(), batch.begin(), batch.end());
                                                    changed.notify_all();
                                                  });
  auto wait_for_lines = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= count; });
  };

  constexpr int kLines = 3000;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_EQ(::write(write_end.get(), line.data(), line.size()), ssize_t(line.size()));
    // A short pause, as between requests: time enough for a reader that waits on the pipe
    // to wake for the line.
    const auto pause = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < pause) {
    }
  }
  ASSERT_TRUE(wait_for_lines(kLines));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard lock(mutex);
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[std::size_t(i)], "line " + std::to_string(i) + "\n");
    const auto rests = elapsed / process::LineReader::kRest;
    EXPECT_LE(batches, rests + 1) << "one wake-up per rest at most, over " << rests << " rests";
  }

  ASSERT_EQ(::write(write_end.get(), "alone\n", 6), 6);
  ASSERT_TRUE(wait_for_lines(kLines + 1));
  write_end.reset();
  reader->Join();
  EXPECT_EQ(lines[kLines], "alone\n");
}

}  // namespace
