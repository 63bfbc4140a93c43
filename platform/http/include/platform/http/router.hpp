#pragma once
// A router: middlewares in order, then the route that matches the request's decoded path.
//
// Patterns: an exact path ("/state"), or a prefix ending in "*" ("/health/*", "/*") that
// matches every path starting with the text before the "*". Mount(prefix, h) matches the
// prefix itself and every path below "prefix/", whatever the method, and hands h the request
// with the prefix removed from the path ("/api/state" -> "/state", "/api" -> "/").
// The most specific route decides: an exact route before a mount, a mount or a longer prefix
// before a shorter one. When the path matches but the method is not registered for it, the
// answer is 405 with an "Allow" header; when nothing matches, 404. Both pass through the
// middlewares like any answer, so a request log sees them.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a middleware; middlewares run in the order added, before routing. Add them all
  // before the first request or AsHandler (the chain is built once).
  void Use(Middleware middleware);

  void Handle(std::string_view method, std::string pattern, Handler handler);
  void Get(std::string pattern, Handler handler) { Handle("GET", std::move(pattern), std::move(handler)); }
  void Post(std::string pattern, Handler handler) { Handle("POST", std::move(pattern), std::move(handler)); }
  // A sub-handler (often another Router) for `prefix` and everything below it.
  void Mount(std::string prefix, Handler handler);
  // Replaces the default 404 answer.
  void NotFound(Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The router as a handler; the router must outlive it (it is shared, not copied).
  Handler AsHandler() const;

  // The route a path and method would reach, for tests: the matched pattern (mounts as
  // "prefix/*"), or empty with *status set to 404 or 405.
  std::string Match(std::string_view method, std::string_view path, int* status) const;

 private:
  struct State;
  const State& Built() const;
  std::shared_ptr<State> state_;
};

// Removes `prefix` from the request's path before calling `next`; a path without the
// prefix is answered 404. The result keeps a leading "/" only if it had one after the prefix.
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace platform::http
