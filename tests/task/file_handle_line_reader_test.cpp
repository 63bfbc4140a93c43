#include "VeskTask/VeskTaskFileHandleLineReader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The reader hands every line in one reused array: a receiver that keeps lines must find
// each with its own bytes after later lines (longer, shorter, empty) were handed on.
TEST(VeskTaskFileHandleLineReader, AKeptLineKeepsItsBytesWhileLaterLinesArrive) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  process::UniqueFd write_end(ends[1]);
  std::vector<QByteArray> kept;
  VeskTaskFileHandleLineReader reader(process::MakeFileHandle(process::UniqueFd(ends[0])),
                                      [&](const process::FileHandle&, const QByteArray& line) { kept.push_back(line); });
  const std::vector<std::string> sent = {std::string(500, 'a') + "\n", "short\n", "\n", "x\n",
                                         std::string(70000, 'b') + "\n", "after the long one\n", "tail"};
  for (const std::string& line : sent) {
    ASSERT_EQ(::write(write_end.get(), line.data(), line.size()), ssize_t(line.size()));
  }
  write_end.reset();
  reader.waitUntilDone();
  std::vector<QByteArray> expected;
  for (const std::string& line : sent) expected.push_back(QByteArray::fromStdString(line));
  EXPECT_EQ(kept, expected);
}

}  // namespace
