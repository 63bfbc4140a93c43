#pragma once
// Internet gateway devices found by SSDP and controlled by SOAP: the discovery source
// "UPnP" of the device registry.
#include "igd/igd.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace upnp {

// Registers the source "UPnP" with the device registry. Call once at program start.
void RegisterSource();

// The source itself: searches on every up, multicast-capable IPv4 interface for both
// gateway device versions until the context's deadline (20 seconds without one) and hands
// every connection service it finds to `sink`. Returns an error only when the interfaces
// cannot be listed.
platform::Error Discover(const platform::Context& ctx, const igd::DeviceSink& sink);

}  // namespace upnp

#include <memory>
#include <string_view>
#include <vector>

namespace upnp {

class IGDService;

// One answer datagram to the search for `target`, read to its end: the description named by
// its LOCATION is fetched (finishing by `deadline` at the latest), this computer's address
// towards the router is found, and the connection services are built. Each service's origin
// is `sender`, the address the datagram came from (LOCATION's host when empty).
platform::Error ServicesFromAnswer(std::string_view datagram, const std::string& target, platform::TimePoint deadline,
                                   std::vector<std::shared_ptr<IGDService>>* services,
                                   const std::string& sender = {});

}  // namespace upnp
