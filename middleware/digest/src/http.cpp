/*
 * Puts a Digest handler in front of an HTTP handler: a request that passes goes on to next, and
 * one that does not is answered here from the Decision and never reaches next.
 */
#include "digest/http.hpp"

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace digest {

platform::http::Middleware Middleware(std::shared_ptr<Digest> handler) {
  return [handler](platform::http::Handler next) -> platform::http::Handler {
    return [handler, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      Decision decision = handler->Handle(r.Method(), r.Target(), r.Header().Get("Authorization"));
      if (decision.pass) return next(w, r);
      for (const auto& [name, value] : decision.headers) w.Header().Set(name, value);
      w.WriteHeader(decision.status);
      if (!decision.body.empty()) w.Write(decision.body);
    };
  };
}

}  // namespace digest
