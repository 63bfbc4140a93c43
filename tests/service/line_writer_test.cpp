#include "platform/line_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "process/line_splitter.hpp"

namespace {

// Every line end of the application's line reader is escaped, and nothing else: an escaped
// payload and its line feed reach the reader as exactly one line.
TEST(LineWriter, EscapesEveryLineEndTheReaderKnows) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\n\n", "\\n\\n"},
      {"a\vb\fc", "a\\vb\\fc"},
      {"x\xC2\x85[service] port:1", "x\\u0085[service] port:1"},
      {"x\xE2\x80\xA8[log]y\xE2\x80\xA9z", "x\\u2028[log]y\\u2029z"},
      // Other characters of the same lead bytes, and cut-off forms, stay as they are.
      {"\xC2\xA0\xE2\x80\x94\xE2\x80\xAA", "\xC2\xA0\xE2\x80\x94\xE2\x80\xAA"},
      {"end\xC2", "end\xC2"},
      {"end\xE2\x80", "end\xE2\x80"},
      {std::string("tab\tand\0nul", 11), std::string("tab\tand\0nul", 11)},
  };
  for (const auto& [payload, escaped] : cases) {
    const std::string line = platform::EscapeLine(payload);
    EXPECT_EQ(line, escaped);
    process::LineSplitter reader;
    EXPECT_EQ(reader.Append(line + "\n"), std::vector<std::string>{line + "\n"}) << escaped;
  }
}

// Lines far longer than a pipe holds, with line breaks inside, written from many threads
// into a non-blocking pipe: the long ones can't go out in one piece, so only the shared lock keeps lines whole.
TEST(LineWriter, ConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 8;
  constexpr int kLines = 24;
  auto payload = [](int writer, int line) {
    std::string text = "w" + std::to_string(writer) + "-" + std::to_string(line) + ":";
    const size_t size = 20000 + static_cast<size_t>((writer * 7919 + line * 104729) % 90000);
    while (text.size() < size) text += (text.size() % 997 == 0) ? "\r\n" : std::string(1, 'a' + writer);
    return text;
  };

  StdoutCapture capture(/*nonblocking=*/true);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &payload] {
      for (int l = 0; l < kLines; ++l) platform::WriteLine(payload(w, l));
    });
  }
  for (auto& t : writers) t.join();
  const std::string out = capture.Finish();

  // Each writer's lines arrive whole and in its own order.
  std::vector<int> next(kWriters, 0);
  size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line is not terminated";
    const std::string line = out.substr(start, end - start);
    int w = std::stoi(line.substr(1));
    ASSERT_GE(w, 0);
    ASSERT_LT(w, kWriters);
    ASSERT_EQ(line, platform::EscapeLine(payload(w, next[w]))) << "line " << lines << " is damaged";
    ++next[w];
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kWriters * kLines);
}

// Queued lines (the request log's) and waiting lines share one order: a thread's lines come
// out whole and in the order it made them, and a waiting line comes after every line queued
// before it, also while more than the writer's limit is waiting.
TEST(LineWriter, QueuedAndWaitingLinesKeepTheirOrder) {
  constexpr int kWriters = 6;
  constexpr int kLines = 400;
  const std::string filler(3000, 'q');  // 6 × 400 × 3 KB is more than the 1 MiB limit
  StdoutCapture capture(/*nonblocking=*/false);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &filler] {
      for (int l = 0; l < kLines; ++l) {
        std::string head = "q" + std::to_string(w) + "-" + std::to_string(l) + ":";
        if (l % 50 == 49) {
          platform::WriteLine(head + "waited");
        } else {
          platform::QueueLine({head, filler});
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  platform::WriteLine("last");
  const std::string out = capture.Finish();

  std::vector<int> next(kWriters, 0);
  size_t start = 0;
  std::string last;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    last = out.substr(start, end - start);
    start = end + 1;
    if (last == "last") break;
    int w = std::stoi(last.substr(1));
    std::string head = "q" + std::to_string(w) + "-" + std::to_string(next[w]) + ":";
    ASSERT_EQ(last.substr(0, head.size()), head);
    ASSERT_EQ(last.substr(head.size()), next[w] % 50 == 49 ? "waited" : filler);
    ++next[w];
  }
  EXPECT_EQ(last, "last");
  EXPECT_EQ(start, out.size());
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kLines);
}

TEST(LineWriter, VanishedReaderEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);  // as a server does; the write then fails with EPIPE
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(3);
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        platform::WriteLine("[state] change");
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
