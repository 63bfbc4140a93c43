#include "middleware/record_wire.hpp"

#include <cstring>

namespace middleware {

namespace {

// Field numbers of LogEntry (server.proto).
enum Field : std::uint32_t {
  kStatus = 1,
  kBytes = 2,
  kTimeStamp = 3,
  kElapsed = 4,
  kMethod = 5,
  kScheme = 6,
  kHost = 7,
  kPath = 8,
  kProto = 9,
  kRemoteAddress = 10,
  kUserAgent = 11,
  kRequestID = 12,
  kElapsedUI = 13,
  kPanic = 100,
};

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kLengthDelimited = 2;

char* PutVarint(char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

std::size_t VarintSize(std::uint64_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

constexpr std::uint64_t Key(Field field, std::uint32_t wire_type) {
  return (static_cast<std::uint64_t>(field) << 3) | wire_type;
}

// Visits every field of the record that goes out, in number order: zero numbers and empty
// texts are left out, as the message's own encoder does. A 32-bit number (or enumeration)
// goes out sign-extended to 64 bits, as the format asks.
template <class Sink>
void VisitFields(const RecordValues& v, Sink& sink) {
  auto number = [&](Field field, std::int64_t value) {
    if (value != 0) sink.Number(Key(field, kVarint), static_cast<std::uint64_t>(value));
  };
  auto text = [&](Field field, std::string_view value) {
    if (!value.empty()) sink.Text(Key(field, kLengthDelimited), value);
  };
  number(kStatus, v.status);
  number(kBytes, v.bytes);
  number(kTimeStamp, v.time_stamp);
  number(kElapsed, v.elapsed);
  number(kMethod, v.method);
  number(kScheme, v.scheme);
  text(kHost, v.host);
  text(kPath, v.path);
  text(kProto, v.proto);
  text(kRemoteAddress, v.remote_address);
  text(kUserAgent, v.user_agent);
  text(kRequestID, v.request_id);
  text(kElapsedUI, v.elapsed_ui);
  text(kPanic, v.panic);
}

struct Sizer {
  std::size_t size = 0;
  void Number(std::uint64_t key, std::uint64_t value) { size += VarintSize(key) + VarintSize(value); }
  void Text(std::uint64_t key, std::string_view value) {
    size += VarintSize(key) + VarintSize(value.size()) + value.size();
  }
};

struct Writer {
  char* at;
  void Number(std::uint64_t key, std::uint64_t value) { at = PutVarint(PutVarint(at, key), value); }
  void Text(std::uint64_t key, std::string_view value) {
    at = PutVarint(PutVarint(at, key), value.size());
    std::memcpy(at, value.data(), value.size());
    at += value.size();
  }
};

}  // namespace

void AppendRecordWire(const RecordValues& v, std::string* out) {
  // Measured first, so the record is written in place with one growth of `out` at most.
  Sizer sizer;
  VisitFields(v, sizer);
  const std::size_t start = out->size();
  out->resize(start + sizer.size);
  Writer writer{out->data() + start};
  VisitFields(v, writer);
}

}  // namespace middleware
