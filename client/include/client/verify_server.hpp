#pragma once
// The verification listener's HTTP server: serves one handler on a listening socket it is
// given, with time-outs for reading a request's header and body, a small cap on the body,
// and a shutdown that waits for requests in progress only until a deadline.
#include <cstddef>
#include <functional>
#include <memory>

#include "client/verify.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace client {

// The error Serve returns after Shutdown.
inline constexpr const char* kServerClosed = "http: Server closed";

struct ServerLimits {
  platform::Duration headerTimeout = std::chrono::seconds(10);  // also the idle time between requests
  platform::Duration bodyTimeout = std::chrono::seconds(10);    // reading the body, writing the answer
  std::size_t headerCap = 8 * 1024;
  std::size_t bodyCap = 4 * 1024;
};

class VerifyServer {
 public:
  using Handler = std::function<VerifyAnswer(const VerifyRequest&)>;

  // Takes over the listening socket `fd` (it closes it) and calls `handler` for every request.
  VerifyServer(int fd, Handler handler, ServerLimits limits = {});
  ~VerifyServer();
  VerifyServer(const VerifyServer&) = delete;
  VerifyServer& operator=(const VerifyServer&) = delete;

  // Accepts and serves until Shutdown, then returns kServerClosed; any other error ended
  // serving on its own. Runs on the caller's thread.
  platform::Error Serve();

  // Stops accepting, closes the listener and idle connections, and waits for requests in
  // progress until `deadline` has passed; those still running then are cut, and the error
  // says so. Serve has returned when Shutdown returns.
  platform::Error Shutdown(platform::Duration deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace client
