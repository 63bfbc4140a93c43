#pragma once
// The mapping a program asks for when it wants one TCP port reachable from outside.
#include <memory>
#include <string>

#include "nat/mapping.hpp"

namespace nat {

// TCP, internal and desired external port both `port`, a lease of one hour, no port function,
// described as "<program>-<port>" after the running executable's name ("nat-<port>" when the
// executable cannot be found).
std::shared_ptr<Mapping> NewDefaultMapping(int port);

// The description NewDefaultMapping gives for `port` in this process.
std::string DefaultMappingDescription(int port);

}  // namespace nat
