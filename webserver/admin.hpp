#pragma once
// The administration server's own checks, in front of the API, the metrics pages and the
// dashboard. The server listens on loopback only; these keep other origins out too.
#include <string>

#include "platform/http/handler.hpp"

namespace admin {

// Answers 403 unless the request has exactly one "Host" header and it names the loopback
// interface ("localhost", "127.0.0.1" or "[::1]"), alone or with ":" and `port`, the
// administration port. So a page from another origin that rebinds its name to 127.0.0.1
// cannot reach the API.
platform::http::Middleware LoopbackHostOnly(int port);

// When `token` is not empty, a POST must carry "Authorization: Bearer <token>"; otherwise
// it is answered 401. Reading requests stay open for the dashboard page.
platform::http::Middleware BearerForChanges(std::string token);

}  // namespace admin
