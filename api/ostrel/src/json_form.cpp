/*
 * Writes the two domain messages out as compact JSON text and reads them back through shared
 * helpers for strings and string lists. Each writer fills one object key by key and serializes it;
 * each reader parses an object, fills a scratch message and locals, and moves the result to the
 * caller once every key has passed its type check.
 */
#include "ostrel/json_form.hpp"

#include <cstdint>

#include "platform/json.hpp"

namespace ostrel {
namespace json = boost::json;
using platform::json::FindMember;
using platform::json::ReadBool;
using platform::json::ReadString;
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

// An absent or null key counts as an empty list. On failure the items before the bad one stay in
// `out`: ["a", 1] adds "a" and then returns false, so callers pass a message they can discard.
bool ReadStrings(const json::value* value, google::protobuf::RepeatedPtrField<std::string>* out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_array()) return false;
  for (const auto& item : value->as_array()) {
    if (!item.is_string()) return false;
    out->Add(std::string(item.as_string()));
  }
  return true;
}


const platform::Error kWrongType("JSON value of the wrong type");

}  // namespace

std::string ToJSON(const DomainRequest& request) {
  // The object keeps insertion order, so the order of these calls is the order of the keys in the
  // text.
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
  // Only zero is left out: expires 0 with message "x" gives {"message":"x"}, while a negative
  // value is written.
  if (response.expires() != 0) object["expires"] = response.expires();
  PutString(object, "message", response.message());
  return json::serialize(object);
}

platform::Error FromJSON(std::string_view text, DomainRequest* request) {
  json::object object;
  if (auto error = platform::json::ParseObject(text, &object)) return error;
  // Filled apart from `*request`, which therefore keeps its old contents when a later check fails.
  DomainRequest read;
  std::string token, customer;
  bool tls = false;
  if (!ReadStrings(FindMember(object, "addresses"), read.mutable_addresses()) || !ReadString(FindMember(object, "token"), &token) ||
      !ReadBool(FindMember(object, "tls"), &tls) || !ReadString(FindMember(object, "customer"), &customer)) {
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
  if (auto error = platform::json::ParseObject(text, &object)) return error;
  DomainResponse read;
  std::string domain, message;
  std::int64_t expires = 0;
  // The chain stops at the first key that fails, before `*response` is touched.
  if (!ReadStrings(FindMember(object, "addresses"), read.mutable_addresses()) || !ReadString(FindMember(object, "domain"), &domain) ||
      !platform::json::ReadInt64(FindMember(object, "expires"), &expires, true) || !ReadString(FindMember(object, "message"), &message)) {
    return kWrongType;
  }
  read.set_domain(domain);
  read.set_expires(expires);
  read.set_message(message);
  *response = std::move(read);
  return {};
}

}  // namespace ostrel
