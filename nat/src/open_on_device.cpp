#include "open_on_device.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "localservice/localservice.hpp"

namespace nat {
namespace {

constexpr int kMaxAttempts = 10;

// Reads a whole decimal integer; the error names the text.
bool ParsePort(const std::string& text, int* port, std::string* why) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    *why = "parsing \"" + text + "\": value out of range";
    return false;
  }
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    *why = "parsing \"" + text + "\": invalid syntax";
    return false;
  }
  *port = value;
  return true;
}

// A mapping is published only with an address a peer can reach: a specified IP and a port
// in range. Routers without a usable WAN address answer with an empty or zero one.
platform::Error CheckExternalAddress(const igd::MappedPort* port, const igd::DeviceID& device) {
  std::string address = port ? port->ExternalAddress() : std::string();
  std::string host, portText, why;
  int number = 0;
  bool usable = port && localservice::SplitHostPort(address, &host, &portText) && ParsePort(portText, &number, &why) &&
                number > 0 && number <= 65535;
  if (usable) {
    boost::system::error_code ec;
    igd::IP ip = boost::asio::ip::make_address(host, ec);
    usable = !ec && !ip.is_unspecified();
  }
  if (usable) return {};
  return platform::Error("Device " + device + " returned no usable external address '" + address + "'.");
}

Opened Attempt(const Mapping::Fields& fields, const std::shared_ptr<igd::Device>& device, const igd::DeviceID& id,
               int port, bool* addressFailed) {
  platform::Error error;
  auto mapped = device->OpenPortMapping(fields.protocol, fields.optionalIP, fields.internalPort, port,
                                        fields.description, fields.duration, &error);
  *addressFailed = false;
  if (error) return {nullptr, error};
  if (auto bad = CheckExternalAddress(mapped.get(), id)) {
    *addressFailed = true;
    return {nullptr, bad};
  }
  return {mapped, {}};
}

}  // namespace

Opened OpenNew(const Mapping& mapping, const std::shared_ptr<igd::Device>& device) {
  igd::DeviceID id = device->ID();
  // Asked once for the whole round (the devices reuse the answer for each port they try):
  // a router that cannot tell its external address cannot map any port, and one that hangs
  // costs one time-out, not one per port.
  platform::Error lookup;
  igd::IP external = device->GetExternalIPAddress(&lookup);
  if (!lookup && external.is_unspecified()) lookup = platform::Error("the router answered no usable address");
  if (lookup) return {nullptr, platform::Error("Failed looking up external address: " + lookup.text())};
  Mapping::Fields fields = mapping.Snapshot();
  int port = mapping.nextDesiredExternalPort(device, {}, {});
  std::vector<int> failed;
  platform::Error last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (port == -1) return {nullptr, last};
    bool addressFailed;
    Opened opened = Attempt(fields, device, id, port, &addressFailed);
    // Without a usable address another port would fare no better.
    if (opened.port || addressFailed) return opened;
    failed.push_back(port);
    port = mapping.nextDesiredExternalPort(device, failed, opened.error);
    last = opened.error;
    if (std::find(failed.begin(), failed.end(), port) != failed.end()) {
      return {nullptr, platform::Error(platform::Sprintf(
                           "External port %d has already failed on device %s. `DesiredPortFunc` must return a "
                           "unique sequence.",
                           port, id.c_str()))};
    }
  }
  return {nullptr, platform::Error(platform::Sprintf("Failed to map port after %d attempts on device %s.", kMaxAttempts,
                                                     id.c_str()))};
}

Opened Renew(const Mapping& mapping, const std::shared_ptr<igd::Device>& device, const std::string& externalAddress) {
  std::string host, portText, why;
  if (!localservice::SplitHostPort(externalAddress, &host, &portText)) {
    return {nullptr, platform::Error("Unable to split external address '" + externalAddress + "': address " +
                                     externalAddress + ": missing port in address")};
  }
  int port = 0;
  if (!ParsePort(portText, &port, &why)) {
    return {nullptr, platform::Error("Unable to extract port '" + portText + "' from external address '" +
                                     externalAddress + "': " + why)};
  }
  bool addressFailed;
  return Attempt(mapping.Snapshot(), device, device->ID(), port, &addressFailed);
}

}  // namespace nat
