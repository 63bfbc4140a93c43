#pragma once
// The binary form of one request record, written straight from the record's values: the
// very bytes that a LogEntry message holding them encodes to, without filling a message,
// checking its texts a second time and serializing it for every request.
#include <cstdint>
#include <string>
#include <string_view>

namespace middleware {

// The values of a LogEntry, field for field; texts must be valid UTF-8.
struct RecordValues {
  std::int32_t status = 0;
  std::int64_t bytes = 0;
  std::int64_t time_stamp = 0;
  std::int64_t elapsed = 0;
  std::int32_t method = 0;
  std::int32_t scheme = 0;
  std::string_view host;
  std::string_view path;
  std::string_view proto;
  std::string_view remote_address;
  std::string_view user_agent;
  std::string_view request_id;
  std::string_view elapsed_ui;
  std::string_view panic;
};

// Appends the encoding of `values` to `out`: fields in number order, zero numbers and empty
// texts left out, as the message's own encoder does.
void AppendRecordWire(const RecordValues& values, std::string* out);

}  // namespace middleware
