/*
 * Parses text into a JSON object, then looks up and reads its members. FindMember's result, null
 * included, can go straight into a reader, so a missing member keeps the caller's default and only
 * a wrong type or range fails.
 */
#include <strings.h>

#include <cmath>
#include <limits>

#include "platform/json.hpp"

namespace platform::json {

platform::Error ParseObject(std::string_view text, boost::json::object* out) {
  boost::json::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error) return platform::Error(error.message());
  if (!value.is_object()) return platform::Error("JSON value is not an object");
  *out = std::move(value.as_object());
  return {};
}

const boost::json::value* FindMember(const boost::json::object& object, std::string_view key) {
  if (auto* exact = object.if_contains(key)) return exact;
  for (const auto& member : object) {
    std::string_view name = member.key();
    // The sizes are compared first because strncasecmp looks at key.size() bytes only: key "id"
    // would otherwise match "IDENTITY".
    if (name.size() == key.size() && ::strncasecmp(name.data(), key.data(), key.size()) == 0) return &member.value();
  }
  return nullptr;
}

bool ReadString(const boost::json::value* value, std::string* out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  *out = std::string(value->as_string());
  return true;
}

bool ReadBool(const boost::json::value* value, bool* out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_bool()) return false;
  *out = value->as_bool();
  return true;
}

bool ReadInt64(const boost::json::value* value, std::int64_t* out, bool allow_exponent) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_int64()) {
    *out = value->as_int64();
    return true;
  }
  if (value->is_uint64()) {
    // 9223372036854775807 still fits; one more is refused instead of wrapping to a negative
    // number.
    if (value->as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    *out = static_cast<std::int64_t>(value->as_uint64());
    return true;
  }
  if (value->is_double() && allow_exponent) {
    double d = value->as_double();
    // The range is tested before the cast, which is undefined outside it. The upper bound is
    // excluded because it is exactly 2^63, one past the largest value; -2^63 itself fits. So 1e3
    // gives 1000, while 1.5 and 1e19 fail.
    if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return false;
    *out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace platform::json
