/*
 * A thread polls the pipe and an eventfd together without a timeout, and the destructor signals
 * the eventfd to end it. The handler runs on that thread, and finished_ is set after its last
 * call, which is what readAvailable waits for.
 */
#include "RVIsolatedInstall/RVLineReader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "process/line_splitter.hpp"

RVLineReader::RVLineReader(process::UniqueFd handle, Handler reader)
    : handle_(std::move(handle)), stop_(::eventfd(0, EFD_CLOEXEC)), reader_(std::move(reader)) {
  // Started in the body, when every member that run() uses has been constructed.
  thread_ = std::thread([this] { run(); });
}

RVLineReader::~RVLineReader() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

bool RVLineReader::readAvailable(std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  return ended_.wait_for(hold, timeout, [this] { return finished_; });
}

void RVLineReader::run() {
  process::LineSplitter splitter;
  char buffer[8192];
  for (;;) {
    pollfd wait[2] = {{handle_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wait[1].revents) return;  // stopped: the rest is dropped
    ssize_t n = ::read(handle_.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read error ends the input just as end of file does, so the rest is still delivered.
    if (n <= 0) break;
    for (const std::string& line : splitter.Append({buffer, static_cast<std::size_t>(n)}))
      reader_(QString::fromUtf8(line));
  }
  reader_(QString::fromUtf8(splitter.TakeRest()));
  std::lock_guard hold(lock_);
  finished_ = true;
  ended_.notify_all();
}
