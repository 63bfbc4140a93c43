#pragma once
// The option records that the administration API's POST bodies decode into. Every record
// starts with `enabled`; absent keys keep their zero value, unknown keys are ignored, keys
// match without regard to letter case (an exact match wins), and a value of the wrong JSON
// type makes the whole body malformed. The password record alone needs its `enabled`: a
// body without it (or with null) is malformed too.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace api {

struct optionsRequest {
  std::int64_t enabled = 0;
};

struct ostrelOptions : optionsRequest {
  std::string domain;
};

struct localPortOptions : optionsRequest {
  std::int64_t port = 0;
};

struct natOptions : optionsRequest {
  std::int64_t port = 0;
};

struct reachOptions : optionsRequest {
  std::int64_t reach = 0;
};

struct rootFolderOptions : optionsRequest {
  std::string path;
};

struct passwordOptions : optionsRequest {
  std::string realm;
  std::map<std::string, std::string> users;
};

platform::Error Decode(std::string_view body, ostrelOptions* out);
platform::Error Decode(std::string_view body, localPortOptions* out);
platform::Error Decode(std::string_view body, natOptions* out);
platform::Error Decode(std::string_view body, reachOptions* out);
platform::Error Decode(std::string_view body, rootFolderOptions* out);
platform::Error Decode(std::string_view body, passwordOptions* out);

}  // namespace api
