#include "process/line_splitter.hpp"

#include <cstdint>
#include <cstring>

namespace process {

std::size_t SeparatorLengthAt(std::string_view data, std::size_t offset) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  unsigned char first = byte(offset);
  if (first >= 0x0A && first <= 0x0D) return 1;
  std::size_t left = data.size() - offset;
  if (first == 0xC2 && left >= 2 && byte(offset + 1) == 0x85) return 2;
  if (first == 0xE2 && left >= 3 && byte(offset + 1) == 0x80 &&
      (byte(offset + 2) == 0xA8 || byte(offset + 2) == 0xA9)) {
    return 3;
  }
  return 0;
}

namespace {

std::uint64_t Load8(const std::string& bytes, std::size_t offset) {
  std::uint64_t word;
  std::memcpy(&word, bytes.data() + offset, sizeof word);
  return word;
}

// Whether any of the eight bytes is one that can begin a separator: a control byte below
// 0x0E, or any byte of 0x80 and above (0xC2 and 0xE2 among them).
bool MayBeginSeparator(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighBits = 0x8080808080808080u;
  const std::uint64_t below = (word - 0x0E * kOnes) & ~word & kHighBits;
  return (below | (word & kHighBits)) != 0;
}

}  // namespace

std::vector<std::string> LineSplitter::Append(std::string_view data) {
  std::vector<std::string> lines;
  lines.resize(Append(data, lines));
  return lines;
}

std::size_t LineSplitter::Append(std::string_view data, std::vector<std::string>& lines) {
  std::size_t count = 0;
  const auto put = [&](std::size_t from, std::size_t length) {
    if (count == lines.size()) lines.emplace_back();
    lines[count++].assign(buffer_, from, length);
  };
  buffer_.append(data);
  std::size_t start = 0;
  for (std::size_t i = scanned_; i < buffer_.size(); ++i) {
    // Eight bytes at a time while none of them can begin a separator (the usual line is
    // plain ASCII text), as long as the line stays below the longest one handed on whole.
    while (i + 8 <= buffer_.size() && i + 8 - start < kMaximumLineLength && !MayBeginSeparator(Load8(buffer_, i))) {
      i += 8;
    }
    if (i >= buffer_.size()) break;
    // Only these bytes can begin a separator; the rest of a line is passed over cheaply.
    const auto first = static_cast<unsigned char>(buffer_[i]);
    const bool candidate = (first >= 0x0A && first <= 0x0D) || first == 0xC2 || first == 0xE2;
    std::size_t length = candidate ? SeparatorLengthAt(buffer_, i) : 0;
    if (length == 0) {
      // A full line without a separator goes out as it stands and the bytes after it start
      // the next one, so a writer that never ends a line cannot grow the buffer without
      // bound. The cut waits until every separator that could begin before it is complete.
      if (i - start >= kMaximumLineLength && i + 2 < buffer_.size()) {
        put(start, i - start);
        start = i;
      }
      continue;
    }
    put(start, i + length - start);
    i += length - 1;
    start = i + 1;
  }
  buffer_.erase(0, start);
  // The last two bytes may be the start of a separator that the next read completes.
  scanned_ = buffer_.size() >= 2 ? buffer_.size() - 2 : 0;
  return count;
}

std::string LineSplitter::TakeRest() {
  std::string rest;
  rest.swap(buffer_);
  scanned_ = 0;
  return rest;
}

}  // namespace process
