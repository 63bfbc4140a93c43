#pragma once
// OpenNATPortWithContext on a given service (the shared one in programs, a private one in tests).
#include <string>

#include "nat/service.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace simple {

std::string OpenPortOnService(nat::Service& service, const platform::Context& ctx, int port, platform::Error* error);

}  // namespace simple
