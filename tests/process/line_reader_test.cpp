#include "process/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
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

// How often the thread `tid` of this process has gone to sleep of its own accord.
long VoluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// A writer that says one line per write, as a server logging each request does: the reader
// goes to sleep (and so is woken) about once per rest, not once per line, so the writes of
// a busy writer mostly find nobody to wake; every line still arrives, in order, and a line
// after a quiet spell arrives on its own.
TEST(LineReader, ABusyWriterWakesTheReaderAboutOncePerRestNotPerLine) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  process::UniqueFd write_end(ends[1]);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::atomic<pid_t> reader_thread = 0;
  auto reader = process::LineReader::Start(process::MakeFileHandle(process::UniqueFd(ends[0])),
                                           [&](std::string_view line) {
                                             reader_thread = ::gettid();
                                             std::lock_guard lock(mutex);
                                             lines.emplace_back(line);
                                             changed.notify_all();
                                           });
  auto wait_for_lines = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= count; });
  };
  ASSERT_EQ(::write(write_end.get(), "first\n", 6), 6);
  ASSERT_TRUE(wait_for_lines(1));
  // Let the reader finish its rest and wait on the pipe again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  constexpr int kLines = 3000;
  const long sleeps_before = VoluntarySwitches(reader_thread);
  ASSERT_GE(sleeps_before, 0);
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
  ASSERT_TRUE(wait_for_lines(kLines + 1));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const long sleeps = VoluntarySwitches(reader_thread) - sleeps_before;
  {
    std::lock_guard lock(mutex);
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[std::size_t(i) + 1], "line " + std::to_string(i) + "\n");
  }
  // Each rest is one sleep; the wait on the pipe after it finds the pipe filled meanwhile.
  const long rests = long(elapsed / process::LineReader::kRest);
  EXPECT_LE(sleeps, 2 * (rests + 1)) << "over " << rests << " rests";

  ASSERT_EQ(::write(write_end.get(), "alone\n", 6), 6);
  ASSERT_TRUE(wait_for_lines(kLines + 2));
  write_end.reset();
  reader->Join();
  EXPECT_EQ(lines[kLines + 1], "alone\n");
}

}  // namespace
