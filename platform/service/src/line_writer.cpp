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

// The writer of standard output. A caller appends its line; when nobody is writing, the
// caller writes everything that has gathered itself (a few rounds at most), otherwise it
// leaves its line to whoever is writing and goes on. Lines that are still waiting when a
// caller's rounds are up go to a writer thread, so no caller is held up for long and no
// line is ever left behind.
class Output {
 public:
  // Past this many waiting bytes callers wait, so a slow reader holds memory bounded.
  static constexpr size_t kMaxPending = 1 << 20;
  static constexpr int kRounds = 4;

  // Appends the line; with `wait`, returns once it is written.
  void Append(std::initializer_list<std::string_view> parts, bool wait) {
    std::unique_lock lock(mutex_);
    if (pending_.size() >= kMaxPending) Wait(lock, [this] { return pending_.size() < kMaxPending; });
    for (auto part : parts) pending_.append(part);
    pending_.push_back('\n');
    const std::uint64_t ticket = ++appended_;
    if (!writing_) Drain(lock, kRounds);
    if (!pending_.empty() && !writing_) HandOff();
    if (wait && written_ < ticket) Wait(lock, [this, ticket] { return written_ >= ticket; });
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t last = appended_;
    if (written_ < last) Wait(lock, [this, last] { return written_ >= last; });
  }

 private:
  // Writes what has gathered, `rounds` times at most; the caller holds the lock.
  void Drain(std::unique_lock<std::mutex>& lock, int rounds) {
    writing_ = true;
    for (int round = 0; round < rounds && !pending_.empty(); ++round) {
      batch_.swap(pending_);
      const std::uint64_t end = appended_;
      lock.unlock();
      if (!WriteAll(STDOUT_FILENO, batch_.data(), batch_.size())) {
        // The reader of our standard output is gone; nothing we print reaches anyone.
        std::_Exit(1);
      }
      lock.lock();
      batch_.clear();
      written_ = end;
      if (waiters_ > 0) changed_.notify_all();
    }
    writing_ = false;
  }

  void HandOff() {
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    work_.notify_one();
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !pending_.empty() && !writing_; });
      Drain(lock, 1 << 30);
    }
  }

  template <class Done>
  void Wait(std::unique_lock<std::mutex>& lock, Done done) {
    ++waiters_;
    changed_.wait(lock, done);
    --waiters_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // lines written
  std::condition_variable work_;     // lines for the writer thread
  std::string pending_;
  std::string batch_;
  std::uint64_t appended_ = 0;
  std::uint64_t written_ = 0;
  int waiters_ = 0;
  bool writing_ = false;
  bool started_ = false;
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
