#pragma once
// The two HTTP exchanges with a router: fetching its device description and posting a SOAP
// action. Every exchange has a connect and a total time-out and a cap on the answer's size,
// so a router that hangs or floods cannot hold a caller.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace upnp {

struct Limits {
  platform::Duration connectTimeout = std::chrono::seconds(3);
  platform::Duration totalTimeout = std::chrono::seconds(10);
  std::size_t descriptionCap = 1 << 20;  // bytes of a device description
  std::size_t soapCap = 256 << 10;       // bytes of a SOAP answer
};

// The limits in force for every router call; tests and the lab shorten them.
Limits CurrentLimits();
void SetLimits(const Limits& limits);

struct HTTPResponse {
  int status = 0;
  std::string statusText;  // "404 Not Found": the status line after the protocol version
  std::string body;
};

// GET `url` (http or https only). The error is set on a transport failure, a time-out or
// an answer larger than `cap`; an HTTP error status is not an error here.
platform::Error HTTPGet(const std::string& url, platform::Duration total, std::size_t cap, HTTPResponse* response);

// POST `body` to `url` with exactly `headers` ("Name: value") besides Host and
// Content-Length; the connection is not reused.
platform::Error HTTPPost(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                         platform::Duration total, std::size_t cap, HTTPResponse* response);

}  // namespace upnp
