#include "middleware/record_wire.hpp"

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

// Room for a key and a varint: two and ten bytes at most.
constexpr std::size_t kNumberMax = 12;

// A 32-bit number (or enumeration) goes out sign-extended to 64 bits, as the format asks.
void AppendNumber(std::string* out, Field field, std::int64_t value) {
  if (value == 0) return;
  char buffer[kNumberMax];
  char* end = PutVarint(buffer, (static_cast<std::uint64_t>(field) << 3) | kVarint);
  end = PutVarint(end, static_cast<std::uint64_t>(value));
  out->append(buffer, static_cast<std::size_t>(end - buffer));
}

void AppendText(std::string* out, Field field, std::string_view text) {
  if (text.empty()) return;
  char buffer[kNumberMax];
  char* end = PutVarint(buffer, (static_cast<std::uint64_t>(field) << 3) | kLengthDelimited);
  end = PutVarint(end, text.size());
  out->append(buffer, static_cast<std::size_t>(end - buffer));
  out->append(text);
}

}  // namespace

void AppendRecordWire(const RecordValues& v, std::string* out) {
  AppendNumber(out, kStatus, v.status);
  AppendNumber(out, kBytes, v.bytes);
  AppendNumber(out, kTimeStamp, v.time_stamp);
  AppendNumber(out, kElapsed, v.elapsed);
  AppendNumber(out, kMethod, v.method);
  AppendNumber(out, kScheme, v.scheme);
  AppendText(out, kHost, v.host);
  AppendText(out, kPath, v.path);
  AppendText(out, kProto, v.proto);
  AppendText(out, kRemoteAddress, v.remote_address);
  AppendText(out, kUserAgent, v.user_agent);
  AppendText(out, kRequestID, v.request_id);
  AppendText(out, kElapsedUI, v.elapsed_ui);
  AppendText(out, kPanic, v.panic);
}

}  // namespace middleware
