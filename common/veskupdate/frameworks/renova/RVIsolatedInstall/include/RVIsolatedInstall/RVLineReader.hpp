#pragma once
// Reads a pipe on a thread of its own and hands each line (with its line break) to a handler;
// at end of file the rest, possibly empty, goes to the handler once. Lines are split at every
// newline character (process::LineSplitter), so a character is never cut in two and a line
// split across reads is joined first; bytes that are not UTF-8 become U+FFFD.
#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "process/unique_fd.hpp"

class RVLineReader {
 public:
  using Handler = std::function<void(const QString& line)>;
  RVLineReader(process::UniqueFd handle, Handler reader);
  // Stops reading (what has not been read is dropped) and waits for the thread.
  ~RVLineReader();
  RVLineReader(const RVLineReader&) = delete;
  RVLineReader& operator=(const RVLineReader&) = delete;

  // Waits until everything up to the end of file has been handed over, at most `timeout`.
  // True when the end was reached.
  bool readAvailable(std::chrono::milliseconds timeout);

 private:
  void run();

  process::UniqueFd handle_;
  process::UniqueFd stop_;  // an eventfd that ends the thread early
  Handler reader_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool finished_ = false;
  std::thread thread_;
};
