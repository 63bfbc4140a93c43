#pragma once
// The administration API: one POST route per option set and GET "/state". Each handler finds
// the Server in the request's context (ServerCtx), validates its input, and calls one setter;
// the effects show in the state tree, not in the response. A refused request changes nothing
// and is answered with a plain-text message and a line feed; a success is 200 with no body.
#include <memory>

#include "platform/http/handler.hpp"
#include "platform/http/router.hpp"

namespace api {

void PostRootFolder(platform::http::ResponseWriter& w, platform::http::Request& r);
void PostPlainRootFolder(platform::http::ResponseWriter& w, platform::http::Request& r);
void PostLocalPort(platform::http::ResponseWriter& w, platform::http::Request& r);
void PostReach(platform::http::ResponseWriter& w, platform::http::Request& r);
void PostNAT(platform::http::ResponseWriter& w, platform::http::Request& r);
void PostPassword(platform::http::ResponseWriter& w, platform::http::Request& r);
void PostOstrel(platform::http::ResponseWriter& w, platform::http::Request& r);
void GetState(platform::http::ResponseWriter& w, platform::http::Request& r);

// The routes above, for mounting at "/api".
std::shared_ptr<platform::http::Router> Routes();

}  // namespace api
