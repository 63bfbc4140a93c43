/*
 * Decodes JSON bodies into option records. Each Decode overload hands DecodeRecord a small reader
 * for its own keys; DecodeRecord parses the object, reads the shared flag, runs that reader and
 * stores the record if all of it succeeded. Value ranges aren't checked here but left to the
 * handlers.
 */
#include "api/options.hpp"

#include "platform/json.hpp"

namespace api {
namespace json = boost::json;
using platform::json::FindMember;

namespace {

// Shared by every failure after parsing, including a password body that lacks its flag.
const platform::Error kWrongType("json: value of the wrong type for an option");


// Integers as the records hold them: a JSON number without fraction or exponent.
bool ReadInteger(const json::object& object, std::string_view key, std::int64_t* out) {
  return platform::json::ReadInt64(FindMember(object, key), out, false);
}

bool ReadText(const json::object& object, std::string_view key, std::string* out) {
  return platform::json::ReadString(FindMember(object, key), out);
}

// Decodes the common part and then the record's own keys; nothing is stored on failure.
template <class Record, class ReadOwn>
platform::Error DecodeRecord(std::string_view body, Record* out, ReadOwn read_own) {
  json::object object;
  if (auto error = platform::json::ParseObject(body, &object)) return error;
  // Filled apart from *out, so a body that fails at its last key leaves the caller's record
  // untouched.
  Record record;
  if (!ReadInteger(object, "enabled", &record.enabled) || !read_own(object, record)) return kWrongType;
  *out = std::move(record);
  return {};
}

}  // namespace

platform::Error Decode(std::string_view body, ostrelOptions* out) {
  return DecodeRecord(body, out, [](const json::object& o, ostrelOptions& r) { return ReadText(o, "domain", &r.domain); });
}

platform::Error Decode(std::string_view body, localPortOptions* out) {
  return DecodeRecord(body, out, [](const json::object& o, localPortOptions& r) { return ReadInteger(o, "port", &r.port); });
}

platform::Error Decode(std::string_view body, natOptions* out) {
  return DecodeRecord(body, out, [](const json::object& o, natOptions& r) { return ReadInteger(o, "port", &r.port); });
}

platform::Error Decode(std::string_view body, reachOptions* out) {
  return DecodeRecord(body, out, [](const json::object& o, reachOptions& r) { return ReadInteger(o, "reach", &r.reach); });
}

platform::Error Decode(std::string_view body, rootFolderOptions* out) {
  return DecodeRecord(body, out, [](const json::object& o, rootFolderOptions& r) { return ReadText(o, "path", &r.path); });
}

platform::Error Decode(std::string_view body, passwordOptions* out) {
  return DecodeRecord(body, out, [](const json::object& o, passwordOptions& r) {
    // Turning passwords off opens the site: only an explicit flag may do that, never a body
    // that leaves it out.
    const json::value* enabled = FindMember(o, "enabled");
    // DecodeRecord has already read the flag, but a missing one leaves 0 there, just like an
    // explicit 0; looking the key up again tells them apart.
    if (enabled == nullptr || enabled->is_null()) return false;
    if (!ReadText(o, "realm", &r.realm)) return false;
    const json::value* users = FindMember(o, "users");
    // Missing users decode as an empty map, so {"enabled":0} is enough to turn passwords off; with
    // the flag set, PostPassword refuses the empty map.
    if (users == nullptr || users->is_null()) return true;
    if (!users->is_object()) return false;
    for (const auto& member : users->as_object()) {
      // One password that isn't a string, such as {"ann":"x","bob":5}, rejects the whole body
      // rather than dropping that user.
      if (!member.value().is_string()) return false;
      r.users[std::string(member.key())] = std::string(member.value().as_string());
    }
    return true;
  });
}

}  // namespace api
