#include "platform/line_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex& OutputLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Writes all bytes, retrying on interruption, partial writes and a non-blocking pipe.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::string EscapeLine(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 1);
  for (char c : payload) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

bool WriteRawLine(int fd, std::string_view payload) {
  std::string line;
  line.reserve(payload.size() + 1);
  line.append(payload);
  line.push_back('\n');
  std::lock_guard lock(OutputLock());
  return WriteAll(fd, line.data(), line.size());
}

void WriteLine(std::string_view payload) {
  if (!WriteRawLine(STDOUT_FILENO, EscapeLine(payload))) {
    // The reader of our standard output is gone; nothing we print reaches anyone.
    std::_Exit(1);
  }
}

void WriteErrorLine(std::string_view payload) { WriteRawLine(STDERR_FILENO, EscapeLine(payload)); }

}  // namespace platform
