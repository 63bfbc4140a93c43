/*
 * Sets the HTTP server's limits and builds a handler that passes a request's path, host and body
 * to a shared verifier and sends its answer back.
 */
#include "client/verify_server.hpp"

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace client {

platform::http::ServerOptions VerifyServerOptions() {
  platform::http::ServerOptions options;
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(10);
  options.max_body_bytes = 4 * 1024;
  options.max_header_bytes = 8 * 1024;
  return options;
}

platform::http::Handler VerifyHandler(std::shared_ptr<const Verifier> verifier) {
  return [verifier](platform::http::ResponseWriter& w, platform::http::Request& r) {
    VerifyAnswer answer = verifier->Answer({std::string(r.Path()), std::string(r.Host()), r.Body(), {}});
    // Without a body only the status goes out, and Error is not called.
    if (answer.body.empty()) {
      w.WriteHeader(answer.status);
      return;
    }
    std::string_view message = answer.body;
    // Drops one line feed at most: "denied\n" is passed on as "denied", "denied\n\n" as
    // "denied\n".
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    platform::http::Error(w, message, answer.status);
  };
}

}  // namespace client
