#pragma once
// Opening one port on the router with one call, and closing everything again, through one
// port-mapping service shared by the whole program.
#include <memory>
#include <string>

#include "nat/service.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace simple {

// The program's one port-mapping service, made on the first call.
std::shared_ptr<nat::Service> SharedService();

// Maps TCP `port` (NewDefaultMapping) on the routers and waits at most 10 seconds for the
// first router to open it. Returns the router's external "address:port"; on failure empty
// text and `error` set. The mapping stays added either way until CloseAllNATPorts.
std::string OpenNATPort(int port, platform::Error* error);

// The same, waiting until `ctx` ends (its error is then the answer's error).
std::string OpenNATPortWithContext(const platform::Context& ctx, int port, platform::Error* error);

// Closes every mapping of the shared service on every router and forgets them.
void CloseAllNATPorts();

}  // namespace simple
