/*
 * Maps a request's path and method to a handler and runs it inside a chain of middlewares.
 * Registration fills a shared State; the first request, or the first request for a standalone
 * handler, wraps the middlewares around Dispatch once, and a middleware added after that has no
 * effect. Dispatch picks a route by path alone, then looks for the method within it, answering 404
 * or 405 when either step finds nothing. No lock guards the route lists, so registration must not
 * overlap with serving.
 */
#include "platform/http/router.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace platform::http {

Handler Chain(const std::vector<Middleware>& middlewares, Handler final) {
  Handler h = std::move(final);
  // Wrapping from last to first leaves the first middleware outermost: {A, B} around h becomes
  // A(B(h)), so A sees the request first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

struct Router::State {
  struct Route {
    std::string pattern;  // as given
    std::string prefix;   // for wildcards and mounts: the text that must start the path
    bool wildcard = false;
    bool mount = false;
    std::vector<std::pair<std::string, Handler>> methods;  // empty method = any (mounts)
  };
  std::vector<Middleware> middlewares;
  std::vector<Route> exact;     // matched by equality
  std::vector<Route> prefixed;  // longest prefix first
  Handler not_found;
  Handler chained;  // middlewares around Dispatch, built on first use
  std::once_flag once;

  // Finds or adds the route for a pattern. The reference holds only until the next call, which may
  // grow or reorder the vector.
  Route& RouteFor(const std::string& pattern, bool mount) {
    bool wildcard = !mount && !pattern.empty() && pattern.back() == '*';
    std::vector<Route>& list = (wildcard || mount) ? prefixed : exact;
    for (Route& r : list) {
      if (r.pattern == pattern && r.mount == mount) return r;
    }
    Route r;
    r.pattern = pattern;
    r.wildcard = wildcard;
    r.mount = mount;
    r.prefix = wildcard ? pattern.substr(0, pattern.size() - 1) : pattern;
    list.push_back(std::move(r));
    // Longer prefixes first; at equal length a mount before a wildcard.
    std::stable_sort(prefixed.begin(), prefixed.end(), [](const Route& a, const Route& b) {
      return a.prefix.size() > b.prefix.size();
    });
    // The push and the sort may have moved the new route, so it is looked up again.
    for (Route& x : list) {
      if (x.pattern == pattern && x.mount == mount) return x;
    }
    throw std::logic_error("unreachable");
  }

  const Route* Find(std::string_view path) const {
    for (const Route& r : exact) {
      if (r.pattern == path) return &r;
    }
    for (const Route& r : prefixed) {
      if (r.mount) {
        if (path == r.prefix) return &r;
        // A mount matches at segment borders: "/api" takes "/api/x" but not "/apix". The root
        // mount "/" ends in a slash itself and so takes every longer path starting with one.
        if (path.size() > r.prefix.size() && path.substr(0, r.prefix.size()) == r.prefix &&
            (path[r.prefix.size()] == '/' || r.prefix.back() == '/')) {
          return &r;
        }
      } else if (path.substr(0, std::min(path.size(), r.prefix.size())) == r.prefix && path.size() >= r.prefix.size()) {
        return &r;
      }
    }
    return nullptr;
  }

  static const Handler* MethodHandler(const Route& route, std::string_view method) {
    for (auto& [m, h] : route.methods) {
      if (m.empty() || m == method) return &h;
    }
    return nullptr;
  }

  void Dispatch(ResponseWriter& w, Request& r) const {
    const Route* route = Find(r.Path());
    if (route == nullptr) {
      if (not_found) {
        not_found(w, r);
      } else {
        http::NotFound(w);
      }
      return;
    }
    const Handler* h = MethodHandler(*route, r.Method());
    if (h == nullptr) {
      std::string allow;
      for (auto& [m, unused] : route->methods) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Header().Set("Allow", allow);
      Error(w, "405 method not allowed", 405);
      return;
    }
    if (route->mount) {
      std::string_view rest = r.Path().substr(route->prefix.size());
      // Copied before SetPath replaces the path that `rest` views. Under the mount "/api",
      // "/api/users" becomes "/users" and "/api" becomes "/"; under "/", the remainder "x" gets
      // its slash back.
      std::string stripped = rest.empty() ? std::string("/") : std::string(rest);
      if (stripped.front() != '/') stripped.insert(stripped.begin(), '/');
      r.SetPath(stripped);
    }
    (*h)(w, r);
  }
};

Router::Router() : state_(std::make_shared<State>()) {}
Router::~Router() = default;
// A moved-from router holds no state, so it can only be assigned to or destroyed.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Use(Middleware middleware) {
  state_->middlewares.push_back(std::move(middleware));
}

void Router::Handle(std::string_view method, std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with /");
  auto& route = state_->RouteFor(pattern, false);
  // Registering the same method and pattern again replaces the earlier handler.
  for (auto& [m, h] : route.methods) {
    if (m == method) {
      h = std::move(handler);
      return;
    }
  }
  route.methods.emplace_back(std::string(method), std::move(handler));
}

void Router::Mount(std::string prefix, Handler handler) {
  if (prefix.empty() || prefix.front() != '/') throw std::invalid_argument("mount prefix must start with /");
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // Trailing slashes are trimmed by now, so "/api/" and "/api" name one mount, and the later
  // handler replaces the earlier.
  auto& route = state_->RouteFor(prefix, true);
  route.methods.clear();
  route.methods.emplace_back(std::string(), std::move(handler));
}

void Router::NotFound(Handler handler) { state_->not_found = std::move(handler); }

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { Built().chained(w, r); }

const Router::State& Router::Built() const {
  State* s = state_.get();
  std::call_once(s->once, [s] {
    // Captures the raw pointer because a shared one stored inside the state would keep it alive
    // forever.
    s->chained = Chain(s->middlewares, [s](ResponseWriter& w, Request& r) { s->Dispatch(w, r); });
  });
  return *s;
}

Handler Router::AsHandler() const {
  Built();
  // The handler shares ownership of the state, so it keeps working after the router is destroyed.
  auto state = state_;
  return [state](ResponseWriter& w, Request& r) { state->chained(w, r); };
}

std::string Router::Match(std::string_view method, std::string_view path, int* status) const {
  const State::Route* route = state_->Find(path);
  if (route == nullptr) {
    if (status) *status = 404;
    return {};
  }
  if (State::MethodHandler(*route, method) == nullptr) {
    if (status) *status = 405;
    return {};
  }
  if (status) *status = 200;
  return route->mount ? route->prefix + "/*" : route->pattern;
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string_view path = r.Path();
    if (path.substr(0, std::min(path.size(), prefix.size())) != prefix || path.size() < prefix.size()) {
      NotFound(w);
      return;
    }
    // Unlike a mount, this puts no slash back: stripping "/static/" from "/static/a.css" leaves
    // "a.css".
    r.SetPath(std::string(path.substr(prefix.size())));
    next(w, r);
  };
}

}  // namespace platform::http
