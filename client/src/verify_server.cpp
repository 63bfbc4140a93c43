#include "client/verify_server.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>

#include "localservice/localservice.hpp"
#include "platform/context.hpp"

namespace client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct VerifyServer::State {
  State(int fd, Handler handler, ServerLimits limits)
      : handler(std::move(handler)), limits(limits), acceptor(io) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boost::system::error_code ec;
    acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) assignError = platform::Error("listener: " + ec.message());
  }

  asio::awaitable<void> Accept();
  asio::awaitable<void> Session(tcp::socket socket, std::uint64_t id);
  void CloseIdle();
  void CloseAll();

  Handler handler;
  ServerLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor;
  platform::Error assignError;

  // Guarded by mutex.
  std::mutex mutex;
  std::condition_variable changed;
  bool serving = false;
  bool served = false;  // Serve has returned
  bool shuttingDown = false;
  platform::Error acceptError;
  struct Connection {
    beast::tcp_stream* stream;
    bool busy;
  };
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t nextID = 0;
};

namespace {

bool Temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

}  // namespace

asio::awaitable<void> VerifyServer::State::Accept() {
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lock(mutex);
      if (shuttingDown || ec == asio::error::operation_aborted) co_return;
      if (!Temporary(ec)) {
        acceptError = platform::Error("accept tcp: " + ec.message());
        co_return;
      }
    }
    if (ec) {
      // Out of descriptors or memory for a moment: wait a little and accept again.
      asio::steady_timer timer(io, pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    localservice::tcpKeepAliveListener::EnableKeepAlive(socket.native_handle());
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      if (shuttingDown) co_return;
      id = ++nextID;
    }
    asio::co_spawn(io, Session(std::move(socket), id), asio::detached);
  }
}

asio::awaitable<void> VerifyServer::State::Session(tcp::socket socket, std::uint64_t id) {
  beast::tcp_stream stream(std::move(socket));
  {
    std::lock_guard lock(mutex);
    if (shuttingDown) co_return;  // accepted just before the listener closed
    connections[id] = {&stream, false};
  }
  auto setBusy = [&](bool busy) {
    std::lock_guard lock(mutex);
    connections[id].busy = busy;
    return !shuttingDown;
  };
  beast::flat_buffer buffer;
  bool unread = false;  // the last request's body was left unread
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerCap));
    // The body's cap is applied once the header is in, so an announced length over it is
    // answered rather than dropped with the header.
    parser.body_limit(boost::none);
    stream.expires_after(limits.headerTimeout);
    auto [headerError, headerBytes] =
        co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (headerError) break;  // closed, timed out or malformed: nothing to answer
    bool tooLarge = parser.content_length().has_value() && *parser.content_length() > limits.bodyCap;
    if (!tooLarge) parser.body_limit(limits.bodyCap);
    setBusy(true);

    VerifyRequest request;
    const auto& header = parser.get();
    request.target = std::string(header.target());
    request.host = std::string(header[http::field::host]);
    bool readWhole = !tooLarge;
    if (readWhole && !parser.is_done()) {
      stream.expires_after(limits.bodyTimeout);
      auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (bodyError == beast::error::timeout || bodyError == asio::error::operation_aborted ||
          !stream.socket().is_open()) {
        break;  // too slow, or cut by a shutdown: the connection is gone
      }
      if (bodyError == http::error::body_limit) {
        tooLarge = true;
      } else if (bodyError) {
        request.bodyError = platform::Error(bodyError.message());
      }
      readWhole = !bodyError;
    }
    if (tooLarge) request.bodyError = platform::Error("http: request body too large");
    request.body = parser.get().body();

    VerifyAnswer answer = handler(request);
    http::response<http::string_body> response(static_cast<http::status>(answer.status), header.version());
    if (!answer.body.empty()) {
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.set("X-Content-Type-Options", "nosniff");
    }
    response.body() = std::move(answer.body);
    bool keepAlive = readWhole && header.keep_alive();
    response.keep_alive(keepAlive);
    response.prepare_payload();
    stream.expires_after(limits.bodyTimeout);
    auto [writeError, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    unread = !readWhole;
    bool open = setBusy(false);
    if (writeError || !keepAlive || !open) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread && stream.socket().is_open()) {
    // Closing with unread bytes would reset the connection and could destroy the answer on
    // its way: read a little of what the client still sends, briefly, before closing.
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    stream.expires_after(std::chrono::milliseconds(500));
    while (drained < 64 * 1024) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      drained += n;
    }
  }
  stream.close();
  {
    std::lock_guard lock(mutex);
    connections.erase(id);
  }
  changed.notify_all();
}

void VerifyServer::State::CloseIdle() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  std::lock_guard lock(mutex);
  for (auto& [id, connection] : connections) {
    if (!connection.busy) connection.stream->socket().close(ignored);
  }
}

void VerifyServer::State::CloseAll() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  std::lock_guard lock(mutex);
  for (auto& [id, connection] : connections) connection.stream->socket().close(ignored);
}

VerifyServer::VerifyServer(int fd, Handler handler, ServerLimits limits)
    : state_(std::make_shared<State>(fd, std::move(handler), limits)) {}

VerifyServer::~VerifyServer() { Shutdown(std::chrono::seconds(0)); }

platform::Error VerifyServer::Serve() {
  // Shutdown in the destructor may end `this` as soon as Serve is done; the state stays.
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->shuttingDown || state->serving) return platform::Error(kServerClosed);
    state->serving = true;
  }
  if (state->assignError) {
    std::lock_guard lock(state->mutex);
    state->served = true;
    state->changed.notify_all();
    return state->assignError;
  }
  asio::co_spawn(state->io, state->Accept(), asio::detached);
  state->io.run();
  std::lock_guard lock(state->mutex);
  state->served = true;
  state->changed.notify_all();
  if (state->shuttingDown) return platform::Error(kServerClosed);
  return state->acceptError ? state->acceptError : platform::Error(kServerClosed);
}

platform::Error VerifyServer::Shutdown(platform::Duration deadline) {
  bool serving;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shuttingDown) {
      serving = state_->serving;
    } else {
      state_->shuttingDown = true;
      serving = state_->serving;
    }
  }
  if (!serving) {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    return {};
  }
  auto state = state_;
  asio::post(state->io, [state] { state->CloseIdle(); });
  std::unique_lock lock(state->mutex);
  bool finished = state->changed.wait_for(lock, deadline, [&] { return state->served; });
  if (finished) return {};
  lock.unlock();
  // Requests still running past the deadline are cut.
  asio::post(state->io, [state] { state->CloseAll(); });
  lock.lock();
  if (!state->changed.wait_for(lock, std::chrono::seconds(2), [&] { return state->served; })) {
    lock.unlock();
    state->io.stop();
    lock.lock();
    state->changed.wait(lock, [&] { return state->served; });
  }
  return platform::Error(platform::kDeadlineExceeded);
}

}  // namespace client
