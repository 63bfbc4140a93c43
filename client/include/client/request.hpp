#pragma once
// One domain request: list this computer's addresses, map a verification port on the
// router, offer the reachable addresses to the domain service, answer its verification
// requests, and print what it granted.
#include <string>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace client {

// The domain service's base URL when none is given.
inline constexpr const char* kDefaultURL = "https://ostrel.vesk.app/api";

// At most this many addresses are offered once local addresses are added.
inline constexpr std::size_t kMaxAddresses = 6;
// The request to the domain service, verifications included, ends after this long.
inline constexpr platform::Duration kRequestTimeout = std::chrono::seconds(90);
// The largest reply read from the domain service.
inline constexpr std::size_t kReplyCap = 1 << 20;
// Verifications still running when the reply has come are cut after this long.
inline constexpr platform::Duration kVerifyShutdownDeadline = std::chrono::seconds(5);

// Runs the request against `baseURL` for `customer` and returns the granted domain: empty
// when the service refused (shown on a "[STATUS]" line, not an error). Every router mapping
// made on the way is removed before it returns.
std::string requestDomain(const std::string& baseURL, const std::string& customer, platform::Error* error);

}  // namespace client
