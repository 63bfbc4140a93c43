#include "admin.hpp"

#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace admin {
namespace {

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(0, close + 1);
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// Compares without an early exit, so the time taken says nothing about the token.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

}  // namespace

platform::http::Handler LoopbackHostOnly(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    if (!IsLoopbackHost(r.Header().Get("Host"))) {
      return platform::http::Error(w, "Forbidden: the administration server answers only requests for localhost.", 403);
    }
    next(w, r);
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
