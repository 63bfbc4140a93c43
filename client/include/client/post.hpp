#pragma once
// The one request to the domain service: a JSON POST over HTTPS with the system's trust
// roots (SSL_CERT_FILE and SSL_CERT_DIR name others, as for every program here), the host
// name verified, an overall time-out and a cap on the reply.
#include <cstddef>
#include <string>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace client {

struct Reply {
  int status = 0;
  std::string body;           // as much as was read
  platform::Error readError;  // set when the body could not be read whole
};

// POSTs `json` with Content-Type "application/json" to `url` (http or https), following
// redirects within the same security (an https request is never redirected to http).
// The error is set when no reply arrived at all: `Post "<url>": <why>`. A reply whose body
// fails part-way, or passes `cap` bytes, comes back with its status and `readError`.
platform::Error PostJSON(const std::string& url, const std::string& json, platform::Duration timeout, std::size_t cap,
                         Reply* reply);

}  // namespace client
