#pragma once
// The HTTP/1.1 server. One Server serves any number of listeners, one after another or at
// once; each Serve call blocks until its listener ends and says how it ended. The network
// work runs on a process-wide pool of I/O threads (one per core by default), each connection
// on one thread; handlers run there too.
//
// Time-outs (per connection):
//   read:  the whole request (header and body) must arrive within it, counted from the
//          request's first byte (from the accept for a connection's first request);
//   write: the connection ends when sending a response makes no progress for that long, so a
//          slow reader of a large file is never cut off while it keeps reading;
//   idle:  a keep-alive connection waits that long for the next request.
// Requests are answered in order (pipelining is safe); a body larger than the cap is 413,
// a header larger than its cap 431, a malformed request 400; each of these ends the connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "localservice/localservice.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http/handler.hpp"

namespace platform::http {

struct ServerOptions {
  Duration read_timeout = std::chrono::seconds(5);
  Duration write_timeout = std::chrono::seconds(5);
  Duration idle_timeout = std::chrono::seconds(15);
  std::size_t max_body_bytes = 1 << 20;
  std::size_t max_header_bytes = 64 << 10;
  // Answer 400 itself to an HTTP/1.1 request without a Host field and to any request with
  // two, before a handler sees it. Off where a handler judges the Host field itself.
  bool require_host = false;
  // Called for every request that the server answers itself, before any handler sees it (a
  // malformed request 400, a body over the cap 413, a header over the cap 431, a path with a
  // bad escape or a NUL byte 400, a Host field missing or doubled 400 where required, an HTTP version other than 1.x 505, a request not finished
  // within the read time-out 408), once the answer is sent: with what was read of the
  // request (method and target empty when even the request line was unreadable), the
  // status and the body bytes. So a request log can record these answers too.
  std::function<void(const Request& request, int status, std::size_t bytes)> own_answer;
};

// The text of the error that Serve returns after Shutdown: the orderly end.
inline constexpr const char* kErrServerClosed = "http: Server closed";
bool IsServerClosed(const platform::Error& error);

class Server;

// A listening socket handed to a Server. Made from the listener that TCPListen returns; takes
// over its descriptor. Shared between the Serve call and the owner who may close it.
class Listener {
 public:
  static std::shared_ptr<Listener> Make(std::unique_ptr<localservice::tcpKeepAliveListener> listener);
  ~Listener();

  int Port() const;
  // "host:port" as the socket is bound ("127.0.0.1:8080", "[::]:8080").
  const std::string& Addr() const;

  // Stops accepting: the Serve call on this listener returns with the error
  // "accept tcp <addr>: use of closed network connection". Connections it accepted go on.
  // Returns once the port is free to be listened on again (waiting a few seconds at most for
  // a busy I/O thread). Safe to call more than once and before Serve.
  void Close();
  // Close, then end its idle connections at once, let busy ones finish their current
  // response within `deadline`, and force the rest closed after it. An error says how many
  // had to be forced. Other listeners of the same server are not touched.
  platform::Error CloseAndDrain(Duration deadline);
  // Connections accepted on this listener that are still open.
  std::size_t OpenConnections() const;

  struct State;
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes every listener and connection at once.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener until it is closed, fails, or the server shuts down. Blocks the
  // calling thread. Returns kErrServerClosed after Shutdown (also at once when called after
  // Shutdown), otherwise the error that ended accepting.
  platform::Error Serve(const std::shared_ptr<Listener>& listener);

  // With keep-alives off every response says "Connection: close" and ends its connection;
  // turning them off also closes idle connections.
  void SetKeepAlivesEnabled(bool enabled);
  // Ends every connection that waits for its next request.
  void CloseIdleConnections();
  // Stops accepting on every listener, turns keep-alives off, ends idle connections and
  // waits for busy ones to finish their response. Returns "context deadline exceeded" when
  // connections are still open after `deadline` (they are left to finish or time out).
  // The server serves nothing afterwards.
  platform::Error Shutdown(Duration deadline);

  std::size_t OpenConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The number of I/O threads of the process-wide pool; effective only before the first
// Serve. 0 (the default) means one per core.
void SetIOThreads(unsigned count);

}  // namespace platform::http
