#pragma once
// The verification listener on the platform's HTTP server: its limits (time-outs for a
// request's header and body, a small body cap) and the handler that serves the verifier.
#include <memory>

#include "client/verify.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"

namespace client {

// Ten seconds to read a request and to send its answer, ten seconds idle between requests,
// a body cap of 4 KiB (the expected answer is 44 bytes); a larger body is answered 413.
platform::http::ServerOptions VerifyServerOptions();

// Hands every request, whatever its method, to `verifier` and sends its answer.
platform::http::Handler VerifyHandler(std::shared_ptr<const Verifier> verifier);

}  // namespace client
