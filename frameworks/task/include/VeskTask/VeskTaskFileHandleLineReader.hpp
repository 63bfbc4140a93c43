#pragma once
// Reads a child's pipe and hands every line to a block, on the reader's own thread, in
// order. Lines are bytes: each keeps its newline character (LF, VT, FF, CR, NEL, LINE or
// PARAGRAPH SEPARATOR; CR LF gives two lines), and bytes that are not UTF-8 pass unchanged.
// At end of file the rest after the last newline is handed on once (possibly empty) and
// `buffer` becomes unset. Reading starts at construction; there is no start or stop.
//
// The reading thread holds the block (and what it holds) until end of file.
#include <QByteArray>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "process/line_reader.hpp"
#include "process/unique_fd.hpp"

class VeskTaskFileHandleLineReader {
 public:
  using Reader = std::function<void(const process::FileHandle& fileHandle, const QByteArray& line)>;

  VeskTaskFileHandleLineReader(process::FileHandle fileHandle, Reader reader);

  // The bytes read and not yet handed on; unset after end of file.
  std::optional<QByteArray> buffer() const;
  // Waits until the reader has reached end of file (for hosts that must drain output).
  void waitUntilDone() const;
  // The same with a bound: whether end of file was reached within `timeout`.
  bool waitUntilDone(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<process::LineReader> reader_;
};
