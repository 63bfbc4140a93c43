#pragma once
// Small helpers over Boost.JSON shared by every reader of JSON messages.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::json {

// Parses `text` as one JSON object (nothing may follow it); the error says why not.
platform::Error ParseObject(std::string_view text, boost::json::object* out);

// The member for `key`: the exact key when present, else the first that differs only in
// letter case; null when there is none.
const boost::json::value* FindMember(const boost::json::object& object, std::string_view key);

// Readers for one member, in the strict sense: an absent member or JSON null leaves `out`
// alone and succeeds; a value of another JSON type fails.
bool ReadString(const boost::json::value* value, std::string* out);
bool ReadBool(const boost::json::value* value, bool* out);
// Integers only: a number with a fraction or an exponent that makes it non-integral fails,
// as does one outside the signed 64-bit range. `allow_exponent` accepts 1e3 as 1000.
bool ReadInt64(const boost::json::value* value, std::int64_t* out, bool allow_exponent);

}  // namespace platform::json
