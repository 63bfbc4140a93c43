#pragma once
// Points standard output at a pipe for the life of the object and collects what arrives.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/line_writer.hpp"

class StdoutCapture {
 public:
  explicit StdoutCapture(bool nonblocking = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    if (nonblocking) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buffer[65536];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          std::lock_guard lock(mutex_);
          text_.append(buffer, static_cast<size_t>(n));
          ++reads_;
          arrived_.notify_all();
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      ::close(fd);
    });
  }
  ~StdoutCapture() { Finish(); }

  // Puts standard output back and returns everything written meanwhile.
  const std::string& Finish() {
    if (saved_ >= 0) {
      platform::FlushLines();  // lines still queued for the output's writer thread
      ::dup2(saved_, STDOUT_FILENO);  // drops the last write end: the reader sees the end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return text_;
  }
  int reads() const { return reads_; }

  // True once `text` has arrived, waiting at most `limit`: output written by tasks comes
  // when it comes.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return text_.find(text) != std::string::npos; });
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string text_;
  int reads_ = 0;
};
