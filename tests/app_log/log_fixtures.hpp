/*
 * Builds a log message with fixed values, only the path being open to choice, and wraps it in a
 * shared entry; expected texts in the tests repeat these values, so both must change together.
 */
#pragma once
// A request-log record with every field set, for the log tests.
#include <memory>

#include "VOLogEntry.hpp"

namespace logfixtures {

// Leaves panic at its empty default, which the property test expects.
inline protobuf::LogEntry Message(const std::string& path = "/docs/a.html") {
  protobuf::LogEntry message;
  message.set_status(404);
  message.set_bytes(1234);
  message.set_time_stamp(1700000000);
  message.set_elapsed(2500);
  message.set_method(protobuf::LogEntry::PATH);
  message.set_scheme(protobuf::LogEntry::HTTPS);
  message.set_host("example.test");
  message.set_path(path);
  message.set_proto("HTTP/1.1");
  message.set_remote_address("[::1]:50123");
  message.set_user_agent("probe/1");
  message.set_request_id("host/abc-000001");
  message.set_elapsed_ui("2.5µs");
  return message;
}

inline std::shared_ptr<VOLogEntry> Entry(const std::string& path = "/docs/a.html") {
  return std::make_shared<VOLogEntry>(Message(path));
}

}  // namespace logfixtures
