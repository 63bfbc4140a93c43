#pragma once
// The device calls behind one open or renewal of a mapping, apart from the service's
// bookkeeping so that their outcomes (and error texts) can be checked on their own.
#include <memory>
#include <string>

#include "igd/igd.hpp"
#include "nat/mapping.hpp"
#include "platform/error.hpp"

namespace nat {

struct Opened {
  std::shared_ptr<igd::MappedPort> port;  // null on failure
  platform::Error error;
};

// Opens `mapping` on `device`: the device is asked for its external address once, then the
// port function (or the desired port) chooses each external port, at most 10 attempts in
// all. A router without a usable external address, and a mapping whose external address is
// missing or unspecified, are failures that end the attempts.
Opened OpenNew(const Mapping& mapping, const std::shared_ptr<igd::Device>& device);

// Opens `mapping` again on the external port of `externalAddress`, its current address on
// `device`; one attempt.
Opened Renew(const Mapping& mapping, const std::shared_ptr<igd::Device>& device, const std::string& externalAddress);

}  // namespace nat
