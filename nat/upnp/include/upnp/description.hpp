#pragma once
// A router's device description, decoded by element local names (any prefix or namespace),
// and the connection services built from it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "igd/igd.hpp"
#include "platform/error.hpp"

namespace upnp {

struct ServiceRecord {
  std::string ID;          // serviceId
  std::string Type;        // serviceType
  std::string ControlURL;  // controlURL, as written
};

struct DeviceRecord {
  std::string DeviceType;
  std::string FriendlyName;
  std::vector<DeviceRecord> Devices;   // deviceList>device, in document order
  std::vector<ServiceRecord> Services;  // serviceList>service, in document order
};

struct DescriptionRoot {
  DeviceRecord Device;
};

// Texts are taken exactly as written (no trimming); of a repeated single element the last
// one counts. Device lists nested deeper than any gateway needs are not decoded.
platform::Error DecodeDescription(std::string_view xml, DescriptionRoot* root);

class IGDService;

// One IGDService per WAN IP or WAN PPP connection service of the root gateway device, in
// document order, IP before PPP within each connection device; at most 16. Each service
// holds its WAN device's type and name only, not the device's lists.
platform::Error BuildServices(const std::string& uuid, const igd::IP& localIP, const std::string& location,
                              const DeviceRecord& root, std::vector<std::shared_ptr<IGDService>>* services);

}  // namespace upnp
