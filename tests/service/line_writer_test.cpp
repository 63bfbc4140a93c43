#include "platform/line_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"

namespace {

TEST(LineWriter, EscapesLineBreaksOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\n\n", "\\n\\n"},
      {std::string("tab\tand\0nul", 11), std::string("tab\tand\0nul", 11)},
  };
  for (const auto& [payload, escaped] : cases) EXPECT_EQ(platform::EscapeLine(payload), escaped);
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
