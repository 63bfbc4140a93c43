#pragma once
// Reads a pipe on a thread of its own and hands every line (see LineSplitter) to a callback,
// in order, on that thread. At end of file the rest after the last separator is handed on
// once, even when it is empty, and the buffer becomes unset.
//
// After each read the reader rests kRest before it looks at the pipe again, and it makes the
// pipe as large as the system lets it. A writer that logs a line per request then finds
// nobody waiting on most of its writes (a wake-up per line would cost it the reader's
// scheduling on every request), and the lines of one rest are read together. A line that
// comes after a quiet spell wakes the reader at once.
//
// The reading thread holds the reader, its callback and the handle until end of file (or
// until Cancel), so whatever the callback holds stays alive that long too.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/line_splitter.hpp"
#include "process/unique_fd.hpp"

namespace process {

class LineReader {
 public:
  using LineCallback = std::function<void(std::string_view line)>;

  static constexpr std::chrono::milliseconds kRest{4};

  // Starts reading `handle` at once. The descriptor may be blocking or not.
  static std::shared_ptr<LineReader> Start(FileHandle handle, LineCallback onLine);

  // The bytes read and not yet handed on; unset once end of file was handled.
  std::optional<std::string> buffer() const;
  // Stops reading early: no further lines, not even the rest. Safe from any thread, also
  // from inside the callback.
  void Cancel();
  // Blocks until the reading thread has ended (end of file or Cancel). Not from the callback.
  void Join();
  // Join with a bound: whether the reading thread ended within `timeout`.
  bool JoinFor(std::chrono::milliseconds timeout);

  LineReader(FileHandle handle, LineCallback onLine, UniqueFd wake);

 private:
  void Run();
  bool cancelled() const;
  // Hands on the first `count` of `lines`; false once cancelled.
  bool Deliver(const std::vector<std::string>& lines, std::size_t count);
  // Waits kRest, or less when cancelled meanwhile.
  void Rest();

  FileHandle handle_;
  LineCallback on_line_;
  UniqueFd wake_;
  mutable std::mutex mutex_;
  std::condition_variable finished_signal_;
  LineSplitter splitter_;
  bool at_end_ = false;
  // Asked before every line, so without the lock.
  std::atomic<bool> cancelled_{false};
  bool finished_ = false;
};

}  // namespace process
