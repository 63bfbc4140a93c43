#pragma once
// Checks on a request's framing that the parser leaves to the connection: empty lines before
// the request line, a header that is complete yet could not start a request, and the Host
// field that an HTTP/1.1 request must carry exactly once.
#include <cstddef>
#include <string_view>

#include "platform/http/fields.hpp"
#include "platform/http/request.hpp"

namespace platform::http::detail {

// The bytes of the empty lines (CRLF or a bare LF) at the start of `data`, which a server
// ignores before a request line. A lone CR at the very end may begin one more: it is not
// counted, and `*waiting` says that nothing can be decided before the next byte.
inline std::size_t EmptyLinesBefore(std::string_view data, bool* waiting) {
  std::size_t at = 0;
  *waiting = false;
  for (;;) {
    if (at < data.size() && data[at] == '\n') {
      at += 1;
    } else if (at + 1 < data.size() && data[at] == '\r' && data[at + 1] == '\n') {
      at += 2;
    } else {
      *waiting = at + 1 == data.size() && data[at] == '\r';
      return at;
    }
  }
}

// True when `data` holds the empty line that ends a header: once it is there, a parser still
// asking for more before it read a request line has met a malformed one (a request line too
// short to hold its version, "GET / \r\n\r\n").
inline bool HoldsHeaderEnd(std::string_view data) { return data.find("\r\n\r\n") != std::string_view::npos; }

// True when the request line at the start of `data` is complete and ends in a well-formed
// protocol version whose major number is not 1 ("HTTP/2.0"): a version this server does not
// speak, rather than a malformed line.
inline bool NamesOtherMajorVersion(std::string_view data) {
  const std::size_t end = data.find("\r\n");
  if (end == std::string_view::npos || end < 9) return false;
  const std::string_view v = data.substr(end - 9, 9);  // " HTTP/x.y"
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 6) == " HTTP/" && digit(v[6]) && v[7] == '.' && digit(v[8]) && v[6] != '1';
}

// An HTTP/1.1 request needs exactly one Host field; no request may carry two.
inline bool HostFieldsValid(const Request& request) {
  int count = 0;
  request.Header().ForEach([&count](std::string_view name, std::string_view) {
    if (EqualFold(name, "Host")) ++count;
  });
  return count == 1 || (count == 0 && request.ProtoMinor() == 0);
}

}  // namespace platform::http::detail
