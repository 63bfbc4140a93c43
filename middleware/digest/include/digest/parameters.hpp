#pragma once
// The parameter list of a Digest "Authorization" header (the text after "Digest ").
#include <map>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace digest {

using Parameters = std::map<std::string, std::string, std::less<>>;

// Reads `name=value` pairs separated by "," and optional white space after each comma.
// Names are made of A-Z, a-z, 0-9 and "-"; a value is such a token or a quoted string in
// which "\" takes the next character literally. A repeated name keeps its last value. An
// error leaves `out` in an unspecified state.
platform::Error ParseParameters(std::string_view text, Parameters* out);

}  // namespace digest
