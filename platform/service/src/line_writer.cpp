#include "platform/line_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform {
namespace {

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

// The writer of standard output: callers append, one thread writes what has gathered.
class Output {
 public:
  // Past this many waiting bytes callers wait, so a slow reader holds memory bounded.
  static constexpr size_t kMaxPending = 1 << 20;

  // Appends the line; with `wait`, returns once it is written.
  void Append(std::initializer_list<std::string_view> parts, bool wait) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_.size() < kMaxPending; });
    for (auto part : parts) pending_.append(part);
    pending_.push_back('\n');
    const std::uint64_t ticket = ++appended_;
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    if (sleeping_) changed_.notify_all();
    if (wait) changed_.wait(lock, [this, ticket] { return written_ >= ticket; });
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t last = appended_;
    changed_.wait(lock, [this, last] { return written_ >= last; });
  }

 private:
  void Run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      sleeping_ = true;
      changed_.wait(lock, [this] { return !pending_.empty(); });
      sleeping_ = false;
      batch.swap(pending_);
      const std::uint64_t end = appended_;
      changed_.notify_all();  // room again for callers held back by the limit
      lock.unlock();
      if (!WriteAll(STDOUT_FILENO, batch.data(), batch.size())) {
        // The reader of our standard output is gone; nothing we print reaches anyone.
        std::_Exit(1);
      }
      batch.clear();
      lock.lock();
      written_ = end;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  std::uint64_t appended_ = 0;
  std::uint64_t written_ = 0;
  bool started_ = false;
  bool sleeping_ = false;
};

// Never destroyed: lines may still be written while the process ends.
Output& StandardOutput() {
  static Output* output = new Output;
  return *output;
}

std::mutex& ErrorLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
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

void WriteLine(std::string_view payload) { StandardOutput().Append({EscapeLine(payload)}, true); }

void QueueLine(std::initializer_list<std::string_view> parts) { StandardOutput().Append(parts, false); }

void FlushLines() { StandardOutput().Flush(); }

void WriteErrorLine(std::string_view payload) {
  std::string line = EscapeLine(payload);
  line.push_back('\n');
  std::lock_guard lock(ErrorLock());
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace platform
