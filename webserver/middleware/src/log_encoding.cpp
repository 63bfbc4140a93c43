#include "middleware/log_encoding.hpp"

#include <bit>
#include <climits>
#include <cstring>
#include <iterator>

#include "platform/base64.hpp"
#include "platform/utf8.hpp"

namespace middleware {
namespace {

enum WireType : std::uint32_t { kVarint = 0, kLengthDelimited = 2 };

size_t VarintSize(std::uint64_t value) { return static_cast<size_t>(std::bit_width(value | 1) + 6) / 7; }

char* PutVarint(char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

constexpr std::uint64_t Tag(std::uint32_t field, WireType type) { return field << 3 | type; }

// Signed values, enumerations included, go out as their 64-bit two's complement; zero is
// left out.
struct Integer {
  std::uint32_t field;
  std::int64_t value;
  size_t Size() const {
    return value == 0 ? 0 : VarintSize(Tag(field, kVarint)) + VarintSize(static_cast<std::uint64_t>(value));
  }
  char* Put(char* out) const {
    if (value == 0) return out;
    return PutVarint(PutVarint(out, Tag(field, kVarint)), static_cast<std::uint64_t>(value));
  }
};

// Empty texts are left out.
struct Text {
  std::uint32_t field;
  std::string_view text;
  size_t Size() const {
    return text.empty() ? 0 : VarintSize(Tag(field, kLengthDelimited)) + VarintSize(text.size()) + text.size();
  }
  char* Put(char* out) const {
    if (text.empty()) return out;
    out = PutVarint(PutVarint(out, Tag(field, kLengthDelimited)), text.size());
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
};

// The rare record with bad bytes: encoded from a repaired copy of its texts.
bool AppendRepaired(const LogEntryFields& fields, std::string* out) {
  LogEntryFields copy = fields;
  std::string_view LogEntryFields::*const members[] = {
      &LogEntryFields::host,       &LogEntryFields::path,       &LogEntryFields::proto,
      &LogEntryFields::remote_address, &LogEntryFields::user_agent, &LogEntryFields::request_id,
      &LogEntryFields::elapsed_ui, &LogEntryFields::panic,
  };
  std::string repaired[std::size(members)];
  for (size_t i = 0; i < std::size(members); ++i) {
    repaired[i] = platform::ToValidUTF8(fields.*members[i]);
    copy.*members[i] = repaired[i];
  }
  return AppendLogEntry(copy, out);
}

}  // namespace

bool AppendLogEntry(const LogEntryFields& fields, std::string* out) {
  // In field number order.
  const Integer integers[] = {
      {1, fields.status},  {2, fields.bytes},  {3, fields.time_stamp},
      {4, fields.elapsed}, {5, fields.method}, {6, fields.scheme},
  };
  const Text texts[] = {
      {7, fields.host},
      {8, fields.path},
      {9, fields.proto},
      {10, fields.remote_address},
      {11, fields.user_agent},
      {12, fields.request_id},
      {13, fields.elapsed_ui},
      {100, fields.panic},
  };
  size_t size = 0;
  for (const Integer& integer : integers) size += integer.Size();
  for (const Text& text : texts) {
    if (!platform::IsValidUTF8(text.text)) return AppendRepaired(fields, out);
    size += text.Size();
  }
  // The message encoder refuses messages above this size; so does this one.
  if (size > static_cast<size_t>(INT_MAX)) return false;
  const size_t start = out->size();
  out->resize(start + size);
  char* p = out->data() + start;
  for (const Integer& integer : integers) p = integer.Put(p);
  for (const Text& text : texts) p = text.Put(p);
  return true;
}

bool EncodeEntry(const LogEntryFields& fields, std::string* payload, std::string* error) {
  // The encoding goes through a buffer that each thread keeps, so a steady stream of records
  // allocates nothing here; a rare huge record does not keep its memory.
  thread_local std::string bytes;
  struct Release {
    ~Release() {
      if (bytes.capacity() > 64 * 1024) std::string().swap(bytes);
    }
  } release;
  bytes.clear();
  if (!AppendLogEntry(fields, &bytes)) {
    if (error) *error = "failed to encode " + ::protobuf::LogEntry::descriptor()->full_name();
    return false;
  }
  payload->clear();
  platform::AppendBase64(bytes, payload);
  return true;
}

}  // namespace middleware
