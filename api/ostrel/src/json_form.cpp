#include "ostrel/json_form.hpp"

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <strings.h>

namespace ostrel {
namespace json = boost::json;
namespace {

void PutStrings(json::object& object, const char* key, const google::protobuf::RepeatedPtrField<std::string>& list) {
  if (list.empty()) return;
  json::array array;
  for (const auto& item : list) array.emplace_back(item);
  object[key] = std::move(array);
}

void PutString(json::object& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

// The member for `key`: the exact key when present, else the first that differs only in case.
const json::value* Find(const json::object& object, std::string_view key) {
  if (auto* exact = object.if_contains(key)) return exact;
  for (const auto& member : object) {
    std::string_view name = member.key();
    if (name.size() == key.size() && ::strncasecmp(name.data(), key.data(), key.size()) == 0) return &member.value();
  }
  return nullptr;
}

bool ReadString(const json::value* value, std::string* out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  *out = std::string(value->as_string());
  return true;
}

bool ReadStrings(const json::value* value, google::protobuf::RepeatedPtrField<std::string>* out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_array()) return false;
  for (const auto& item : value->as_array()) {
    if (!item.is_string()) return false;
    out->Add(std::string(item.as_string()));
  }
  return true;
}

bool ReadBool(const json::value* value, bool* out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_bool()) return false;
  *out = value->as_bool();
  return true;
}

bool ReadInt64(const json::value* value, std::int64_t* out) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_int64()) {
    *out = value->as_int64();
    return true;
  }
  if (value->is_uint64()) {
    if (value->as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    *out = static_cast<std::int64_t>(value->as_uint64());
    return true;
  }
  if (value->is_double()) {
    // 1e3 is a whole number written with an exponent; 1.5 is not an integer.
    double d = value->as_double();
    if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return false;
    *out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

platform::Error ParseObject(std::string_view text, json::object* out) {
  json::error_code error;
  json::value value = json::parse(text, error);
  if (error) return platform::Error(error.message());
  if (!value.is_object()) return platform::Error("JSON value is not an object");
  *out = std::move(value.as_object());
  return {};
}

const platform::Error kWrongType("JSON value of the wrong type");

}  // namespace

std::string ToJSON(const DomainRequest& request) {
  json::object object;
  PutStrings(object, "addresses", request.addresses());
  PutString(object, "token", request.token());
  if (request.tls()) object["tls"] = true;
  PutString(object, "customer", request.customer());
  return json::serialize(object);
}

std::string ToJSON(const DomainResponse& response) {
  json::object object;
  PutStrings(object, "addresses", response.addresses());
  PutString(object, "domain", response.domain());
  if (response.expires() != 0) object["expires"] = response.expires();
  PutString(object, "message", response.message());
  return json::serialize(object);
}

platform::Error FromJSON(std::string_view text, DomainRequest* request) {
  json::object object;
  if (auto error = ParseObject(text, &object)) return error;
  DomainRequest read;
  std::string token, customer;
  bool tls = false;
  if (!ReadStrings(Find(object, "addresses"), read.mutable_addresses()) || !ReadString(Find(object, "token"), &token) ||
      !ReadBool(Find(object, "tls"), &tls) || !ReadString(Find(object, "customer"), &customer)) {
    return kWrongType;
  }
  read.set_token(token);
  read.set_tls(tls);
  read.set_customer(customer);
  *request = std::move(read);
  return {};
}

platform::Error FromJSON(std::string_view text, DomainResponse* response) {
  json::object object;
  if (auto error = ParseObject(text, &object)) return error;
  DomainResponse read;
  std::string domain, message;
  std::int64_t expires = 0;
  if (!ReadStrings(Find(object, "addresses"), read.mutable_addresses()) || !ReadString(Find(object, "domain"), &domain) ||
      !ReadInt64(Find(object, "expires"), &expires) || !ReadString(Find(object, "message"), &message)) {
    return kWrongType;
  }
  read.set_domain(domain);
  read.set_expires(expires);
  read.set_message(message);
  *response = std::move(read);
  return {};
}

}  // namespace ostrel
