#pragma once
// One controllable WAN IP or WAN PPP connection service of a gateway: a Device of the
// registry that opens, closes and reads port mappings by SOAP.
#include <memory>
#include <optional>
#include <string>

#include "igd/igd.hpp"
#include "igd/recent_address.hpp"
#include "upnp/description.hpp"

namespace upnp {

class IGDService final : public igd::Device {
 public:
  IGDService(std::string uuid, DeviceRecord device, std::string serviceID, std::string url, std::string urn,
             igd::IP localIP);

  platform::Error ClosePortMapping(const igd::MappedPort& port) override;
  // No address and no error when the router's answer is not an IP address. Always asks the
  // router; a usable answer is kept for OpenPortMapping.
  igd::IP GetExternalIPAddress(platform::Error* error) override;
  igd::IP GetLocalIPAddress() override { return localIP_; }
  // UUID, FriendlyName of the WAN device, ServiceID, URN and URL joined by "/".
  igd::DeviceID ID() override;
  // The address that sent the search answer (set by the search), else LOCATION's host.
  std::string Origin() override { return origin_.empty() ? ID() : origin_; }
  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  // The lease must be longer than 10 seconds; the mapping is due for renewal 10 seconds
  // before it ends. A router without a usable external address gets no mapping. An external
  // address the router gave in the last 30 seconds is used without asking again.
  std::shared_ptr<igd::MappedPort> OpenPortMapping(const igd::Protocol& protocol, const std::optional<igd::IP>& optional_ip,
                                                   int internal_port, int external_port, const std::string& description,
                                                   platform::Duration lease, platform::Error* error) override;

  const std::string& UUID() const { return uuid_; }
  // The WAN device that holds the service: its type and name (its lists are not kept).
  const DeviceRecord& Device() const { return device_; }
  const std::string& ServiceID() const { return serviceID_; }
  const std::string& URL() const { return url_; }
  const std::string& URN() const { return urn_; }

 private:
  std::string uuid_;
  DeviceRecord device_;
  std::string serviceID_;
  std::string url_;
  std::string urn_;
  igd::IP localIP_;
  std::string origin_;
  igd::RecentAddress recent_;
};

}  // namespace upnp
