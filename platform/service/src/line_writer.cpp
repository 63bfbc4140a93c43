#include "platform/line_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// The writer of standard output. WriteLine's caller writes everything that has gathered
// itself when nobody is writing (a few rounds at most), otherwise it leaves its line to
// whoever is writing and waits. Queued lines go to a writer thread: an idle writer is woken
// and writes at once, then rests kGather before it looks again, so under load the lines of
// a few milliseconds share one write(2) instead of taking one each, and no caller ever waits
// for a system call it did not ask for.
class Output {
 public:
  // Past this many waiting bytes callers wait, so a slow reader holds memory bounded.
  static constexpr size_t kMaxPending = 1 << 20;
  static constexpr int kRounds = 4;
  // Each rest ends in a wake-up of the writer and a write, which on a server pinned to one
  // CPU also puts its I/O thread aside twice; the reader of standard output then wakes for
  // every write too. A rest of 5 ms makes that at most 200 times a second instead of 1,000,
  // and is far below what a person reading the live log can tell.
  static constexpr std::chrono::microseconds kGather{5000};

  // Appends the line; with `wait`, returns once it is written.
  void Append(std::initializer_list<std::string_view> parts, bool wait) {
    std::unique_lock lock(mutex_);
    if (pending_.size() >= kMaxPending) Wait(lock, [this] { return pending_.size() < kMaxPending; });
    for (auto part : parts) pending_.append(part);
    pending_.push_back('\n');
    const std::uint64_t ticket = ++appended_;
    if (!wait) {
      WakeWriter();
      return;
    }
    if (!writing_) Drain(lock, kRounds);
    if (!pending_.empty() && !writing_) WakeWriter();
    if (written_ < ticket) Wait(lock, [this, ticket] { return written_ >= ticket; });
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    if (!writing_) Drain(lock, kRounds);
    const std::uint64_t last = appended_;
    if (written_ < last) {
      WakeWriter();
      Wait(lock, [this, last] { return written_ >= last; });
    }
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

  // Makes sure the writer thread will look at the pending lines; wakes it only when it is
  // idle, so a busy stream of lines costs no wake-ups. The caller holds the lock.
  void WakeWriter() {
    if (awake_) return;
    awake_ = true;
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
      return;
    }
    work_.notify_one();
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return awake_; });
      if (!writing_) Drain(lock, 1);
      if (waiters_ == 0) {
        // Let the lines of the next moment gather; a waiting caller is not kept waiting.
        gathering_ = true;
        changed_.wait_for(lock, kGather, [this] { return waiters_ > 0; });
        gathering_ = false;
      }
      if (pending_.empty() || writing_) awake_ = false;
    }
  }

  template <class Done>
  void Wait(std::unique_lock<std::mutex>& lock, Done done) {
    ++waiters_;
    if (gathering_) changed_.notify_all();
    changed_.wait(lock, done);
    --waiters_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // lines written, or a caller began to wait
  std::condition_variable work_;     // lines for the writer thread
  std::string pending_;
  std::string batch_;
  std::uint64_t appended_ = 0;
  std::uint64_t written_ = 0;
  int waiters_ = 0;
  bool writing_ = false;
  bool started_ = false;
  bool awake_ = false;      // the writer thread will look at pending_ without a wake-up
  bool gathering_ = false;  // the writer thread rests between two writes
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
  auto at = [&](size_t i) { return i < payload.size() ? static_cast<unsigned char>(payload[i]) : 0; };
  for (size_t i = 0; i < payload.size(); ++i) {
    switch (payload[i]) {
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (at(i) == 0xC2 && at(i + 1) == 0x85) {  // NEXT LINE
      out += "\\u0085";
      i += 1;
    } else if (at(i) == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
      out += at(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";  // LINE, PARAGRAPH SEPARATOR
      i += 2;
    } else {
      out += payload[i];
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
