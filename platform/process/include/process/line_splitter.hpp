#pragma once
// Splits a byte stream into lines at every newline character: line feed, vertical tab, form
// feed, carriage return, and the UTF-8 forms of NEXT LINE (C2 85), LINE SEPARATOR (E2 80 A8)
// and PARAGRAPH SEPARATOR (E2 80 A9). Each line keeps its separator; CR LF is two lines.
//
// A line is at most kMaximumLineLength bytes before its separator: the bytes of a longer one
// are handed on in pieces of that length, each a line without a separator.
//
// It works on bytes, never decoding: a character split across two reads, or bytes that are
// not UTF-8 at all, stay in the buffer unchanged until a separator completes the line.
#include <string>
#include <string_view>
#include <vector>

namespace process {

class LineSplitter {
 public:
  static constexpr std::size_t kMaximumLineLength = std::size_t(1) << 20;

  // Appends `data` and returns the lines it completes, in order.
  std::vector<std::string> Append(std::string_view data);
  // The same into `lines`: the first n strings (n returned) are the completed lines, the ones
  // after them are left as they were. A reader that passes the same vector on every read
  // reuses the strings' storage, so a steady stream of lines allocates nothing per line.
  std::size_t Append(std::string_view data, std::vector<std::string>& lines);
  // The bytes after the last separator, not yet handed on.
  const std::string& rest() const { return buffer_; }
  // Hands over the rest (possibly empty) and empties the buffer.
  std::string TakeRest();

 private:
  std::string buffer_;
  // Bytes before this offset are known to hold no complete separator.
  std::size_t scanned_ = 0;
};

// The length of the separator that starts at `data[offset]`, or 0 when none starts there
// (also when only the first bytes of a multi-byte separator are present).
std::size_t SeparatorLengthAt(std::string_view data, std::size_t offset);

}  // namespace process
