#pragma once
// The domain service's endpoint URLs, made from the base URL given on the command line.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace client {

// `base` with `element` joined onto its path by one "/" and the result cleaned
// ("https://h/api" and "/domain" give "https://h/api/domain"; no path gives "/domain").
// The query stays, a fragment is dropped. The error, when the base does not parse, reads
// `parse "<base>": <why>`.
platform::Error JoinURLPath(std::string_view base, std::string_view element, std::string* joined);

// The path cleaned of ".", "..", and repeated "/" ("." for an empty result).
std::string CleanPath(std::string_view path);

}  // namespace client
