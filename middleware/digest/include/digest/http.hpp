#pragma once
// The Digest handler as a middleware of the HTTP router.
#include <memory>

#include "digest/digest.hpp"
#include "platform/http/handler.hpp"

namespace digest {

// Passes the request on when the handler lets it through; otherwise answers with the
// handler's status, headers and body.
platform::http::Middleware Middleware(std::shared_ptr<Digest> handler);

}  // namespace digest
