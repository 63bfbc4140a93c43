#pragma once
// Handlers and middlewares. A handler answers one request by filling the response writer;
// it runs on one of the server's network threads, so it must not block for long (hand long
// work to platform::Go and answer from what is known now). A middleware takes the next
// handler and returns the handler that runs around it.
#include <functional>
#include <initializer_list>
#include <vector>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace platform::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;

// Wraps `final` in the middlewares; the first middleware is the outermost (runs first).
Handler Chain(const std::vector<Middleware>& middlewares, Handler final);

// Thrown by a handler that gives up on its response because the client went away: failure
// recovery ends the connection quietly, without a report and without an answer.
struct AbortHandler {};

}  // namespace platform::http
