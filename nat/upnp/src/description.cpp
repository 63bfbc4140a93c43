/*
 * Turns a router's XML description into nested device records, then picks out the connection
 * services that can be controlled. DecodeDescription parses the text and lets DecodeDevice walk
 * the device tree recursively, without judging device or service types. BuildServices takes the
 * resulting root record, checks its type and descends through WAN devices to connection devices,
 * making one IGDService per usable service. A description without a device therefore decodes
 * without error and is rejected only in BuildServices.
 */
#include "upnp/description.hpp"

#include <pugixml.hpp>

#include <cstring>

#include "upnp/igd_service.hpp"
#include "upnp/url.hpp"
#include "xml_text.hpp"

namespace upnp {
namespace {

// Gateways nest root, WAN device and connection device; deeper lists carry nothing we use.
constexpr int kMaxDeviceDepth = 8;
// A gateway has one or two connection services per WAN connection; a description listing
// thousands is hostile, and each service becomes a device that is asked to map.
constexpr std::size_t kMaxServices = 16;

using xml::LocalName;
using xml::Text;

// The node type is tested first, so text nodes and the null node never match.
bool Is(const pugi::xml_node& node, const char* local) {
  return node.type() == pugi::node_element && std::strcmp(LocalName(node.name()), local) == 0;
}

// The text of the last child element named `local`; empty when there is none.
std::string Field(const pugi::xml_node& node, const char* local) {
  std::string value;
  // Only direct children are looked at, so an embedded device's friendlyName is not taken for its
  // parent's.
  for (auto child : node.children()) {
    if (Is(child, local)) value = Text(child);
  }
  return value;
}

// Expects an empty record: the lists are appended to, and several serviceList or deviceList
// elements in one device add up.
void DecodeDevice(const pugi::xml_node& node, int depth, DeviceRecord* device) {
  device->DeviceType = Field(node, "deviceType");
  device->FriendlyName = Field(node, "friendlyName");
  for (auto list : node.children()) {
    if (Is(list, "serviceList")) {
      for (auto item : list.children()) {
        if (!Is(item, "service")) continue;
        device->Services.push_back({Field(item, "serviceId"), Field(item, "serviceType"), Field(item, "controlURL")});
      }
    } else if (Is(list, "deviceList") && depth < kMaxDeviceDepth) {
      // The root has depth 0, so a device at depth 8 is still decoded but its own deviceList is
      // skipped: nine levels at most.
      for (auto item : list.children()) {
        if (!Is(item, "device")) continue;
        device->Devices.emplace_back();
        // The pointer to back() stays valid because the recursion grows only the new device's own
        // vectors, not the one holding it.
        DecodeDevice(item, depth + 1, &device->Devices.back());
      }
    }
  }
}

}  // namespace

platform::Error DecodeDescription(std::string_view xml, DescriptionRoot* root) {
  *root = DescriptionRoot{};
  pugi::xml_document document;
  // The length is passed along, so the view needs no terminating null. The parser works on its own
  // copy.
  auto result = document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    return platform::Error(platform::Sprintf("XML syntax error at offset %lld: %s",
                                             static_cast<long long>(result.offset), result.description()));
  }
  pugi::xml_node device;
  // The name of the document element is not checked, only its children.
  for (auto child : document.document_element().children()) {
    if (Is(child, "device")) device = child;
  }
  if (device) DecodeDevice(device, 0, &root->Device);
  return {};
}

platform::Error BuildServices(const std::string& uuid, const igd::IP& localIP, const std::string& location,
                              const DeviceRecord& root, std::vector<std::shared_ptr<IGDService>>* services) {
  // Cleared first, so an early error leaves no services from a previous call.
  services->clear();
  std::string v;
  // The root's version is required at every level below: with v = "2", a WANDevice:1 is passed
  // over.
  if (root.DeviceType == "urn:schemas-upnp-org:device:InternetGatewayDevice:1") {
    v = "1";
  } else if (root.DeviceType == "urn:schemas-upnp-org:device:InternetGatewayDevice:2") {
    v = "2";
  } else {
    return platform::Error("[" + location + "] Malformed root device description: not an InternetGatewayDevice.");
  }
  const std::string types[] = {"urn:schemas-upnp-org:service:WANIPConnection:" + v,
                               "urn:schemas-upnp-org:service:WANPPPConnection:" + v};
  for (const auto& wan : root.Devices) {
    if (wan.DeviceType != "urn:schemas-upnp-org:device:WANDevice:" + v) continue;
    // A service needs only the WAN device's own fields, not its device and service lists.
    const DeviceRecord owner{wan.DeviceType, wan.FriendlyName, {}, {}};
    for (const auto& connection : wan.Devices) {
      if (connection.DeviceType != "urn:schemas-upnp-org:device:WANConnectionDevice:" + v) continue;
      // Looping over types outside services puts IP first: a device listing PPP then IP yields IP,
      // PPP.
      for (const auto& type : types) {
        for (const auto& service : connection.Services) {
          if (service.Type != type || service.ControlURL.empty()) continue;
          // Tested before adding, so a 17th match ends the search and the 16 already built are
          // returned as a success.
          if (services->size() == kMaxServices) return {};
          services->push_back(std::make_shared<IGDService>(uuid, owner, service.ID,
                                                           ResolveControlURL(location, service.ControlURL),
                                                           service.Type, localIP));
        }
      }
    }
  }
  if (services->empty()) {
    return platform::Error("[" + location + "] Malformed device description: no compatible service descriptions found.");
  }
  return {};
}

}  // namespace upnp
