#pragma once
// The binary form of a request-log record, written straight from its values.
//
// Every request prints one record, so the encoder skips the message object: it writes what
// `::protobuf::LogEntry::SerializeToString` writes for the same field values (fields in
// number order, zero values and empty texts left out), byte for byte. The tests hold the two
// side by side and check that the encoder knows every field of the message.
#include <cstdint>
#include <string>
#include <string_view>

#include "server.pb.h"

namespace middleware {

// The field values of one record.
struct LogEntryFields {
  std::int32_t status = 0;
  std::int64_t bytes = 0;
  std::int64_t time_stamp = 0;
  std::int64_t elapsed = 0;
  ::protobuf::LogEntry::HTTPMethod method = ::protobuf::LogEntry::GET;
  ::protobuf::LogEntry::Scheme scheme = ::protobuf::LogEntry::HTTP;
  std::string_view host;
  std::string_view path;
  std::string_view proto;
  std::string_view remote_address;
  std::string_view user_agent;
  std::string_view request_id;
  std::string_view elapsed_ui;
  std::string_view panic;
};

// Appends the encoding of `fields` to `out`. Texts that are not valid UTF-8 are written
// repaired, each run of bad bytes replaced by U+FFFD, so a record is never lost to a bad
// byte. False (and `out` as it was) when the record is too large to encode.
bool AppendLogEntry(const LogEntryFields& fields, std::string* out);

// The "[log]" payload of a record: the base64 (standard alphabet, padded, no line breaks) of
// its encoding, put in `payload`. Returns false with `error` set when encoding fails.
bool EncodeEntry(const LogEntryFields& fields, std::string* payload, std::string* error);

}  // namespace middleware
