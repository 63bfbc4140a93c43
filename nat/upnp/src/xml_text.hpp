#pragma once
// What the device description and the control answers read of an XML element: names without
// their namespace prefix (gateways choose their own prefixes) and the character data directly
// inside.
#include <pugixml.hpp>

#include <cstring>
#include <string>

namespace upnp::xml {

inline const char* LocalName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon == nullptr ? name : colon + 1;
}

// The character data directly inside the element, exactly as written.
inline std::string Text(const pugi::xml_node& node) {
  std::string text;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

}  // namespace upnp::xml
