#pragma once
// The URLs a router hands out: its LOCATION and the control URLs in its description.
#include <string>

#include "platform/error.hpp"

namespace upnp {

// Host and port of an http(s) URL; a URL without an explicit port takes its scheme's port
// (80 or 443). The host comes without IPv6 brackets.
platform::Error URLHostPort(const std::string& url, std::string* host, int* port);

// The absolute control URL for `control` as written in the description at `location`.
// The result always stays on LOCATION's scheme, host and port: a control URL that names
// another host contributes only its path and query. A relative reference resolves against
// LOCATION by the usual URL rules; text that does not parse leaves LOCATION unchanged.
std::string ResolveControlURL(const std::string& location, const std::string& control);

}  // namespace upnp
