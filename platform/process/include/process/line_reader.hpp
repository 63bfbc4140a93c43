#pragma once
// Reads a pipe on a thread of its own and hands every line (see LineSplitter) to a callback,
// in order, on that thread. At end of file the rest after the last separator is handed on
// once, even when it is empty, and the buffer becomes unset.
//
// The reading thread holds the reader, its callback and the handle until end of file (or
// until Cancel), so whatever the callback holds stays alive that long too.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "process/line_splitter.hpp"
#include "process/unique_fd.hpp"

namespace process {

class LineReader {
 public:
  using LineCallback = std::function<void(std::string_view line)>;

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
  bool Deliver(const std::string& line);

  FileHandle handle_;
  LineCallback on_line_;
  UniqueFd wake_;
  mutable std::mutex mutex_;
  std::condition_variable finished_signal_;
  LineSplitter splitter_;
  bool at_end_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

}  // namespace process
