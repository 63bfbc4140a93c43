#include "admin.hpp"

#include <string_view>

#include "platform/http/fields.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace admin {
namespace {

// One of the loopback names, alone or followed by ":" and the administration port.
bool IsLoopbackHost(std::string_view host, std::string_view port) {
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (host.substr(0, name.size()) != name) continue;
    std::string_view rest = host.substr(name.size());
    return rest.empty() || (rest.front() == ':' && rest.substr(1) == port);
  }
  return false;
}

// The value of the only "Host" field; false when there is none or more than one.
bool OnlyHost(const platform::http::Request& r, std::string_view* host) {
  int count = 0;
  r.Header().ForEach([&](std::string_view name, std::string_view value) {
    if (platform::http::EqualFold(name, "Host") && count++ == 0) *host = value;
  });
  return count == 1;
}

// Compares without an early exit, so the time taken says nothing about the token.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

}  // namespace

platform::http::Middleware LoopbackHostOnly(int port) {
  return [port = std::to_string(port)](platform::http::Handler next) -> platform::http::Handler {
    return [port, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      std::string_view host;
      if (!OnlyHost(r, &host) || !IsLoopbackHost(host, port)) {
        return platform::http::Error(w, "Forbidden: the administration server answers only requests for localhost.", 403);
      }
      next(w, r);
    };
  };
}

platform::http::Middleware BearerForChanges(std::string token) {
  return [token = std::move(token)](platform::http::Handler next) -> platform::http::Handler {
    return [token, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      if (!token.empty() && r.Method() == "POST" &&
          !SameText(r.Header().Get("Authorization"), "Bearer " + token)) {
        return platform::http::Error(w, "Unauthorized: this change needs the administration token.", 401);
      }
      next(w, r);
    };
  };
}

}  // namespace admin
