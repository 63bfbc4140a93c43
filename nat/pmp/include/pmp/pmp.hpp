#pragma once
// The default gateway as a NAT-PMP device: the discovery source "NAT-PMP" of the registry.
#include <memory>
#include <optional>
#include <string>

#include "igd/igd.hpp"
#include "igd/recent_address.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "pmp/client.hpp"

namespace pmp {

// Registers the source "NAT-PMP" with the device registry. Call once at program start.
void RegisterSource();

// The source itself: asks the default gateway for its external address (waiting until the
// context's deadline, 20 seconds without one) and hands one device to `sink` when it answers.
platform::Error Discover(const platform::Context& ctx, const igd::DeviceSink& sink);

// The same with a gateway given instead of looked up, and its NAT-PMP port (for tests).
platform::Error DiscoverGateway(const platform::Context& ctx, const igd::IP& gateway, std::uint16_t port,
                                const igd::DeviceSink& sink);

class pmpDevice final : public igd::Device {
 public:
  pmpDevice(igd::IP localIP, igd::IP gatewayIP, Client client);

  platform::Error ClosePortMapping(const igd::MappedPort& port) override;
  // 0.0.0.0 together with the error when the gateway does not answer. Always asks the
  // gateway; a usable answer is kept for OpenPortMapping.
  igd::IP GetExternalIPAddress(platform::Error* error) override;
  igd::IP GetLocalIPAddress() override { return localIP_; }
  // "NAT-PMP@" and the gateway's address.
  igd::DeviceID ID() override;
  // The mapping is due for renewal after half of the lifetime the gateway granted, and no
  // sooner than 2 seconds. An external address the gateway gave in the last 30 seconds is
  // used without asking again.
  std::shared_ptr<igd::MappedPort> OpenPortMapping(const igd::Protocol& protocol, const std::optional<igd::IP>& optional_ip,
                                                   int internal_port, int external_port, const std::string& description,
                                                   platform::Duration lease, platform::Error* error) override;

  // How long each call waits for the gateway.
  platform::Duration CallTimeout() const { return client_.Timeout(); }

 private:
  igd::IP localIP_;
  igd::IP gatewayIP_;
  Client client_;
  igd::RecentAddress recent_;
};

}  // namespace pmp
