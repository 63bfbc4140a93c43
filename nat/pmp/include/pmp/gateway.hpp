#pragma once
// The default gateway, from the kernel's IPv4 routing table.
#include <string_view>

#include "igd/igd.hpp"
#include "platform/error.hpp"

namespace pmp {

// The gateway of the default route in the text of /proc/net/route: of the routes to
// 0.0.0.0/0 that are up and go through a gateway, the one with the lowest metric.
// An error when the text has no such route or cannot be read.
platform::Error ParseDefaultGateway(std::string_view routeTable, igd::IP* gateway);

// The same for this computer's (this network namespace's) table.
platform::Error DefaultGateway(igd::IP* gateway);

}  // namespace pmp
