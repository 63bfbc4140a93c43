#include "process/line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace process {

namespace {

// The largest pipe an unprivileged process may ask for.
int MaximumPipeSize() {
  static const int size = [] {
    int value = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> value;
    return value;
  }();
  return size;
}

}  // namespace

std::shared_ptr<LineReader> LineReader::Start(FileHandle handle, LineCallback onLine) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto reader = std::make_shared<LineReader>(std::move(handle), std::move(onLine), std::move(wake));
  // Room for what a busy writer says while the reader rests; not a pipe, or refused: as is.
  if (reader->handle_ && MaximumPipeSize() > 0) ::fcntl(reader->handle_->get(), F_SETPIPE_SZ, MaximumPipeSize());
  std::thread([reader] { reader->Run(); }).detach();
  return reader;
}

LineReader::LineReader(FileHandle handle, LineCallback onLine, UniqueFd wake)
    : handle_(std::move(handle)), on_line_(std::move(onLine)), wake_(std::move(wake)) {}

std::optional<std::string> LineReader::buffer() const {
  std::lock_guard lock(mutex_);
  if (at_end_) return std::nullopt;
  return splitter_.rest();
}

void LineReader::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (wake_) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
  }
}

void LineReader::Join() {
  std::unique_lock lock(mutex_);
  finished_signal_.wait(lock, [&] { return finished_; });
}

bool LineReader::JoinFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return finished_signal_.wait_for(lock, timeout, [&] { return finished_; });
}

bool LineReader::cancelled() const { return cancelled_.load(std::memory_order_acquire); }

bool LineReader::Deliver(const std::vector<std::string>& lines, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (cancelled()) return false;
    if (on_line_) on_line_(lines[i]);
  }
  return true;
}

void LineReader::Rest() {
  // The wake descriptor alone: a Cancel ends the rest, the pipe does not.
  if (!wake_) return;
  pollfd wake = {wake_.get(), POLLIN, 0};
  ::poll(&wake, 1, int(kRest.count()));
}

void LineReader::Run() {
  std::vector<char> chunk(std::size_t(1) << 16);
  // The lines of one read; their storage serves the next read's lines again.
  std::vector<std::string> lines;
  bool end_of_file = false;
  while (!end_of_file) {
    pollfd fds[2] = {{handle_ ? handle_->get() : -1, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, wake_ ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      end_of_file = true;
      break;
    }
    if (cancelled()) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    ssize_t got = ::read(fds[0].fd, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // End of file; a read error ends the stream the same way.
      end_of_file = true;
      break;
    }
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      count = splitter_.Append(std::string_view(chunk.data(), static_cast<std::size_t>(got)), lines);
    }
    if (!Deliver(lines, count)) break;
    // A rare long line does not keep its storage for ever.
    for (std::size_t i = 0; i < count; ++i) {
      if (lines[i].capacity() > chunk.size()) std::string().swap(lines[i]);
    }
    // A full chunk leaves more to read at once; otherwise the pipe was emptied.
    if (std::size_t(got) < chunk.size()) Rest();
  }
  if (end_of_file) {
    std::vector<std::string> rest(1);
    {
      std::lock_guard lock(mutex_);
      rest[0] = splitter_.TakeRest();
      at_end_ = true;
    }
    Deliver(rest, 1);
  }
  // Let go of what the callback holds (a task, its delegate) as soon as reading is over.
  on_line_ = nullptr;
  handle_.reset();
  std::lock_guard lock(mutex_);
  finished_ = true;
  finished_signal_.notify_all();
}

}  // namespace process
