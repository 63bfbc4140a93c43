#pragma once
// SSDP: the search request for gateway devices and the reading of one answer datagram.
#include <map>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace upnp {

inline constexpr const char* kUserAgent = "vesk-nat/1.0";
inline constexpr const char* kSSDPAddress = "239.255.255.250";
inline constexpr int kSSDPPort = 1900;
inline constexpr const char* kIGDv1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr const char* kIGDv2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";

// The M-SEARCH datagram for `target`; MX is the time-out in whole seconds, truncated.
std::string SearchRequest(const std::string& target, platform::Duration timeout);

// The status line and headers of an HTTP/1.x response. Header names are kept in lower case;
// the first of repeated headers counts.
struct SSDPResponse {
  int status = 0;
  std::string statusText;
  std::map<std::string, std::string> headers;
  std::string Get(const std::string& name) const;
};
platform::Error ReadSSDPResponse(std::string_view datagram, SSDPResponse* response);

// What an answer to the search for `target` says: the router's UUID and its description URL.
struct SSDPAnswer {
  std::string uuid;
  std::string location;
};
platform::Error ParseSSDPAnswer(std::string_view datagram, const std::string& target, SSDPAnswer* answer);

}  // namespace upnp
