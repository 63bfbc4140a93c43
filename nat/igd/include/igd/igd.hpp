#pragma once
// The common ground of port mapping: what a gateway device (the local router) can do for a
// mapping, what an opened mapping looks like, and the table of discovery sources.
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace igd {

using IP = boost::asio::ip::address;
// Identity of one device: "NAT-PMP@" and the gateway address, or five "/"-joined UPnP parts.
using DeviceID = std::string;
// Transport protocol of a mapping; this system uses "TCP".
using Protocol = std::string;

class MappedPort {
 public:
  virtual ~MappedPort() = default;
  virtual igd::DeviceID DeviceID() const = 0;
  // When the mapping must be opened again; the zero time means never.
  virtual platform::TimePoint DueForRenewal() const = 0;
  // External IP and port joined by ":"; an IPv6 address stands in square brackets.
  virtual std::string ExternalAddress() const = 0;
  virtual int LocalPort() const = 0;
  virtual igd::Protocol Protocol() const = 0;
};

class BasicMappedPort final : public MappedPort {
 public:
  BasicMappedPort(igd::DeviceID device_id, int local_port, std::string external_address, igd::Protocol protocol,
                  platform::TimePoint renewal)
      : deviceID_(std::move(device_id)),
        localPort_(local_port),
        externalAddress_(std::move(external_address)),
        protocol_(std::move(protocol)),
        renewal_(renewal) {}

  igd::DeviceID DeviceID() const override { return deviceID_; }
  platform::TimePoint DueForRenewal() const override { return renewal_; }
  std::string ExternalAddress() const override { return externalAddress_; }
  int LocalPort() const override { return localPort_; }
  igd::Protocol Protocol() const override { return protocol_; }

 private:
  igd::DeviceID deviceID_;
  int localPort_;
  std::string externalAddress_;
  igd::Protocol protocol_;
  platform::TimePoint renewal_;
};

// A gateway device. Every call that talks to the router has its own time-out, so no
// caller waits for long on a router that hangs. Errors come back through `error`.
class Device {
 public:
  virtual ~Device() = default;
  virtual platform::Error ClosePortMapping(const MappedPort& port) = 0;
  virtual IP GetExternalIPAddress(platform::Error* error) = 0;
  // This computer's address towards the router.
  virtual IP GetLocalIPAddress() = 0;
  virtual igd::DeviceID ID() = 0;
  // The address of the host whose search answer announced the device; the registry keeps
  // only a few devices per such address. By default every device is its own.
  virtual std::string Origin() { return ID(); }
  virtual std::shared_ptr<MappedPort> OpenPortMapping(const igd::Protocol& protocol, const std::optional<IP>& optional_ip,
                                                      int internal_port, int external_port,
                                                      const std::string& description, platform::Duration lease,
                                                      platform::Error* error) = 0;
};

// Hands one found device to the registry; blocks until the registry has taken it.
using DeviceSink = std::function<void(std::shared_ptr<Device>)>;
// One discovery source: sends every device it finds and returns when its search is over.
// The context's deadline, when it has one, is the search time-out.
using DiscoverFunc = std::function<platform::Error(const platform::Context&, const DeviceSink&)>;

// Adds a discovery source. Each program's main registers its sources ("UPnP", "NAT-PMP")
// before the first SharedRegistry call. A second registration of a name logs a warning and
// keeps the first.
void Register(const std::string& name, DiscoverFunc discover);

// The registered source names, sorted ascending by bytes.
std::vector<std::string> SupportedProtocols();

// Every registered source, in name order (for the registry's searches).
std::vector<std::pair<std::string, DiscoverFunc>> Sources();

}  // namespace igd
