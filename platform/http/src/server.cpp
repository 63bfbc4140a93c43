// The transport: accept loop, connections, request parsing and response sending.
// The only translation unit with Asio coroutines and Beast's parser, to keep builds cheap.
#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/context.hpp"
#include "platform/line_writer.hpp"
#include "platform/recycling.hpp"
#include "drained_buffer.hpp"
#include "memory_return.hpp"
#include "request_framing.hpp"
#include "send_progress.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::string_view_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Giving the other connections their turn first: the queued step comes from the thread's
// shelf, as a thread with many connections has many such steps queued at once, more than
// the event loop's own cache of two keeps.
auto YieldToken() { return asio::bind_allocator(platform::RecyclingAllocator<char, 256, 128>(), asio::use_awaitable); }
// How long closing a listener waits for its busy I/O thread to free the port.
constexpr auto kAcceptorCloseWait = std::chrono::seconds(5);

// ---------------------------------------------------------------------------------------
// The process-wide pool: one io_context per thread, so a connection never takes a lock to
// reach its own event loop.
namespace {

std::atomic<unsigned> g_thread_count{0};

// The CPUs this process may run on (a pinned process gets fewer than the machine has).
unsigned UsableCPUs() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class IOPool {
 public:
  static IOPool& Get() {
    // Leaked on purpose: connections may still run while static objects are destroyed.
    static IOPool* pool = new IOPool();
    return *pool;
  }
  asio::io_context& Next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
  }
  // Where listeners accept: a thread of its own. Accepting never waits for a turn among busy
  // connections, and what the event loop keeps for every socket it has seen (it reuses, never
  // frees, that record) is made on this thread and so lies in this thread's allocator arena,
  // not scattered between the connections' memory, where it would keep the allocator from
  // handing that memory back once a burst of connections has closed.
  asio::io_context& Accepting() { return *accepting_; }

 private:
  IOPool() {
    // A peer that went away must give EPIPE on send and sendfile, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    unsigned n = g_thread_count.load();
    if (n == 0) n = UsableCPUs();
    for (unsigned i = 0; i <= n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    accepting_ = std::move(contexts_.back());
    contexts_.pop_back();
    for (unsigned i = 0; i <= n; ++i) {
      std::thread([ctx = i < n ? contexts_[i].get() : accepting_.get()] {
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            WriteErrorLine(std::string("http: unexpected failure in the network loop: ") + e.what());
          }
        }
      }).detach();
    }
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::unique_ptr<asio::io_context> accepting_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};

// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", rebuilt at most once a second per thread.
std::string_view DateLine() {
  thread_local char line[64];
  thread_local std::size_t length = 0;
  thread_local std::time_t last = -1;
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != last) {
    last = ts.tv_sec;
    std::tm tm;
    ::gmtime_r(&last, &tm);
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    length = static_cast<std::size_t>(std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                                                    kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                                    tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec));
  }
  return {line, length};
}

void AppendDecimal(std::string& out, std::uint64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

// The header fields the transport writes itself: a handler's own are left out. Told by length
// first, so the fields a handler sets mostly cost no comparison.
bool TransportOwnsField(std::string_view name) {
  switch (name.size()) {
    case 4: return EqualFold(name, "Date");
    case 10: return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive");
    case 14: return EqualFold(name, "Content-Length");
    case 17: return EqualFold(name, "Transfer-Encoding");
    default: return false;
  }
}

bool SafeFieldText(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Fills a Request from Beast's parser callbacks.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  RequestParser(Request& request, std::size_t max_body, std::size_t max_header) : request_(request) {
    body_limit(max_body);
    header_limit(static_cast<std::uint32_t>(max_header));
    eager(true);
  }

  // True once the request line was read (the request then holds this request's facts).
  bool started() const { return started_; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    started_ = true;
    request_.Reset(std::string_view(method.data(), method.size()), std::string_view(target.data(), target.size()),
                   version % 10);
    if (version != 11 && version != 10) request_.Reset(request_.Method(), request_.Target(), 1);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = beast::http::error::bad_version;
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    request_.MutableHeader().Add(std::string_view(name.data(), name.size()),
                                 std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { request_.FinishHeader(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) request_.MutableBody().reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.MutableBody().append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request_.MutableBody().append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& request_;
  bool started_ = false;
};

}  // namespace

bool IsServerClosed(const platform::Error& error) { return error && error.text() == kErrServerClosed; }

void SetIOThreads(unsigned count) { g_thread_count.store(count); }

// ---------------------------------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions options;
  std::atomic<bool> keep_alives{true};
  std::atomic<bool> shutting_down{false};
  std::mutex mutex;
  std::vector<std::weak_ptr<Listener::State>> listeners;

  std::vector<std::shared_ptr<Listener::State>> LiveListeners();
};

namespace detail {

// How many readiness events the event loop takes from the kernel in one look (Asio's epoll
// reactor reads at most 128 per epoll_wait).
constexpr std::size_t kReadyPerLook = 128;

// The connections served by the calling I/O thread.
class ThreadConnections {
 public:
  static std::size_t Count() { return count_; }
  // Counts a connection for as long as it lives.
  class Member {
   public:
    Member() { ++count_; }
    ~Member() { --count_; }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
  };

 private:
  static thread_local std::size_t count_;
};
thread_local std::size_t ThreadConnections::count_ = 0;

// What one request and its answer hold. A connection takes one from its thread's shelf when
// the first bytes of a request are there and gives it back once the request is answered: a
// connection waiting for its client holds none, and a busy thread reuses the same few, still
// warm in its caches, whichever of its connections they serve.
struct Exchange {
  Request request;
  std::optional<RequestParser> parser;  // reads into `request`
  ResponseWriter response;
  std::string head;   // the answer's header
  std::string small;  // the bytes of a small file sent with its header
};
using ExchangeShelf = platform::ObjectShelf<Exchange, 64>;
// An exchange that grew larger than this (a large request body or header) is not kept.
constexpr std::size_t kMaxKeptExchange = 64 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server::Impl> server, std::shared_ptr<Listener::State> owner)
      : socket_(std::move(socket)), server_(std::move(server)), owner_(std::move(owner)),
        timer_(socket_.get_executor()) {
    ConnectionOpened();
  }
  ~Connection() { ConnectionClosed(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Both take the connection's own shared pointer, so the coroutine frame keeps it alive
  // from the moment it is made, before it first runs on the connection's thread.
  asio::awaitable<void> Run(std::shared_ptr<Connection> self, tcp::endpoint peer);
  // The request loop of Run.
  asio::awaitable<void> Serve(std::shared_ptr<Connection> self, const tcp::endpoint& peer_endpoint);
  asio::awaitable<void> Watchdog(std::shared_ptr<Connection> self);

  // Called on the connection's own thread (posted there).
  void CloseIfIdle() {
    if (idle_ && buffer_.size() == 0) Close();
  }
  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    // An answer cut short while its client took nothing: the connection is reset rather than
    // left to deliver what is still queued, so what the client had taken is all it gets and
    // what the log records.
    if (write_waiting_) {
      unsent_at_close_ = UnacknowledgedBytes(socket_.native_handle());
      socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }
  bool Busy() const { return busy_.load(std::memory_order_relaxed); }
  std::string_view BufferText() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }
  asio::any_io_executor Executor() { return socket_.get_executor(); }

 private:
  enum class IOResult { kDone, kTimeout, kFailed };

  // The deadline is only written here: the watchdog's timer is moved to it when the
  // connection goes on to wait for its client (ArmWatchdog). A request that arrives whole is
  // answered without touching the timer, and the watchdog, which wakes at the time it was
  // last armed, finds the deadline as it is then.
  void SetDeadline(TimePoint when) { deadline_ = when; }
  void ArmWatchdog() { WakeWatchdogBy(deadline_); }
  void WakeWatchdogBy(TimePoint when) {
    if (when < armed_) {
      armed_ = when;
      timer_.expires_at(when);  // wakes the watchdog, which waits again for the new time
    }
  }
  // How often the watchdog looks whether a client took bytes while a send waits for room:
  // an answer is cut between one and one and a quarter write time-outs after the last.
  Duration ProgressLookInterval() const { return server_->options.write_timeout / 4; }
  void ClearDeadline() { deadline_ = TimePoint::max(); }

  asio::awaitable<bool> WaitWritable();
  asio::awaitable<bool> SendAll(const char* a, std::size_t a_length, const char* b, std::size_t b_length, bool more,
                                std::uint64_t* body_sent);
  asio::awaitable<bool> SendFileBody();
  // Files up to this size are read and sent with their header in one call.
  static constexpr std::uint64_t kSmallFile = 16 * 1024;
  // About the most of a file sent in one turn. A larger answer goes out in turns, the
  // thread's other connections served between two: none waits behind a whole large file.
  // On a busy thread each turn also finds the last one sent: a whole large file handed to
  // the kernel at once gets ahead of the pace at which it sends the connection's segments,
  // and the rest then goes out from the kernel's timer, which cost a fifth more CPU per
  // answer on a site of files up to 1 MiB (larger turns lose that gain).
  static constexpr std::uint64_t kFileTurn = 256 * 1024;
  // The length of the next turn of an answer of which `answered` bytes (header included)
  // were sent: about kFileTurn, ending where one of the connection's segments ends. A turn
  // that ended inside a segment would make the kernel send that segment's start at once, on
  // its own: an extra segment, and its acknowledgement, every turn.
  std::uint64_t TurnLength(std::uint64_t answered);
  std::uint32_t segment_ = 0;  // the connection's segment size, learnt at its first turn
  asio::awaitable<bool> WriteResponse(const Request& request, bool keep_alive);
  void SerializeHeader(const Request& request, int status, bool keep_alive, bool has_body_length,
                       std::uint64_t body_length);
  void Finish(const Request& request);
  // Returns the body bytes of the answer.
  std::size_t SendSimpleAndClose(int status);
  void AnswerUnfinishedRequest();
  void ReportOwnAnswer(int status, std::size_t bytes);
  // The exchange of the request being read or answered; fresh for `peer` when taken.
  void TakeExchange(const std::string& peer);
  void GiveBackExchange();

  // What every request touches comes first, close together: with many connections each
  // request then reads few of its connection's cache lines. What only a waiting or failing
  // connection needs comes after.
  tcp::socket socket_;
  ReceiveBuffer buffer_;
  std::unique_ptr<Exchange> x_;
  TimePoint deadline_ = TimePoint::max();
  TimePoint armed_ = TimePoint::max();
  // The parser of a request whose first bytes came and whose end has not yet.
  const RequestParser* unfinished_ = nullptr;
  // Requests still to be waited for without trying a receive first, and how many the next
  // try that finds nothing sets aside.
  static constexpr unsigned kMaxTryBackoff = 16;
  unsigned skip_tries_ = 0;
  unsigned try_backoff_ = 1;
  bool closed_ = false;
  bool timed_out_ = false;
  bool idle_ = true;
  // While a send waits for room in the socket: how much the client has taken.
  bool write_waiting_ = false;
  std::atomic<bool> busy_{false};
  std::shared_ptr<Server::Impl> server_;
  std::shared_ptr<Listener::State> owner_;

  asio::steady_timer timer_;
  SendProgress send_progress_;
  std::size_t unsent_at_close_ = 0;
};

}  // namespace detail

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  int fd = -1;
  int family = AF_INET;
  int port = 0;
  std::string addr;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::unordered_set<detail::Connection*> connections;
  std::unique_ptr<tcp::acceptor> acceptor;  // lives on `accept_context` while served
  asio::io_context* accept_context = nullptr;
  bool closed = false;
  bool acceptor_closed = false;  // the acceptor's socket is closed on its thread
  // Read by every request of every connection: an atomic, so checking takes no lock.
  std::atomic<bool> draining{false};
  bool serving = false;
  bool served_once = false;
  bool done = false;
  platform::Error result;

  void Register(detail::Connection* c) {
    std::lock_guard lock(mutex);
    connections.insert(c);
  }
  void Unregister(detail::Connection* c) {
    std::lock_guard lock(mutex);
    connections.erase(c);
    changed.notify_all();
  }
  bool Draining() const { return draining.load(std::memory_order_acquire); }
  // Posts `fn` to every open connection's thread.
  template <class Fn>
  void ForEachConnection(Fn fn) {
    std::vector<std::shared_ptr<detail::Connection>> live;
    {
      std::lock_guard lock(mutex);
      for (detail::Connection* c : connections) {
        if (auto p = c->weak_from_this().lock()) live.push_back(std::move(p));
      }
    }
    for (auto& c : live) {
      asio::post(c->Executor(), [c, fn] { fn(*c); });
    }
  }
  void CloseIdle() {
    ForEachConnection([](detail::Connection& c) { c.CloseIfIdle(); });
  }
  void CloseAcceptor() {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    if (acceptor) {
      asio::post(*accept_context, [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor->close(ignored);
        std::lock_guard lock(self->mutex);
        self->acceptor_closed = true;
        self->changed.notify_all();
      });
    } else if (fd >= 0 && !serving) {
      ::close(fd);
      fd = -1;
    }
  }
  // The acceptor closes on its own thread, which may be busy with connections for a while: a
  // caller that goes on to listen on the same port waits for the port to be free, or its bind
  // would fail. Never waits on that thread itself (the close would come only after it).
  void WaitAcceptorClosed(TimePoint until) {
    std::unique_lock lock(mutex);
    if (!acceptor || acceptor_closed || accept_context->get_executor().running_in_this_thread()) return;
    changed.wait_until(lock, until, [&] { return acceptor_closed; });
  }
  // Waits until every connection has ended or `until` passed; true when all ended.
  bool WaitEmpty(TimePoint until) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, until, [&] { return connections.empty(); });
  }
};

namespace detail {

asio::awaitable<void> Connection::Watchdog(std::shared_ptr<Connection> self) {
  (void)self;
  while (!closed_) {
    timer_.expires_at(armed_);
    co_await timer_.async_wait(kTuple);
    if (closed_) break;
    TimePoint now = Clock::now();
    // A client that keeps taking bytes, however slowly, is making progress; one that took a
    // burst and pauses while its average catches up is reading too.
    if (write_waiting_) {
      if (send_progress_.Advanced(socket_.native_handle())) deadline_ = now + server_->options.write_timeout;
      deadline_ = std::max(deadline_, send_progress_.ReadingUntil(server_->options.write_timeout));
    }
    if (now >= deadline_) {
      timed_out_ = true;
      AnswerUnfinishedRequest();
      Close();
      break;
    }
    armed_ = write_waiting_ ? std::min(deadline_, now + ProgressLookInterval()) : deadline_;
  }
}

asio::awaitable<bool> Connection::WaitWritable() {
  // The write deadline runs only while a send waits: a send that goes through at once needs
  // no clock reading. While it waits, the watchdog looks now and then whether the client took
  // bytes and moves the deadline when it did, so only a client that takes nothing for the
  // whole time-out, and is behind the slowest reading on this answer, is cut.
  TimePoint now = Clock::now();
  send_progress_.Start(socket_.native_handle(), x_->response.started_, now);
  write_waiting_ = true;
  SetDeadline(now + server_->options.write_timeout);
  WakeWatchdogBy(now + ProgressLookInterval());
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
  write_waiting_ = false;
  // Sends that go through at once afterwards are progress too: however long a fast reader
  // keeps them going, only the next wait is timed.
  ClearDeadline();
  co_return !ec && !closed_;
}

// Sends a then b completely; each wait for the socket renews the write deadline.
asio::awaitable<bool> Connection::SendAll(const char* a, std::size_t a_length, const char* b, std::size_t b_length,
                                          bool more, std::uint64_t* body_sent) {
  int fd = socket_.native_handle();
  while (a_length + b_length > 0) {
    if (closed_) co_return false;
    iovec iov[2];
    int count = 0;
    if (a_length > 0) iov[count++] = {const_cast<char*>(a), a_length};
    if (b_length > 0) iov[count++] = {const_cast<char*>(b), b_length};
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!co_await WaitWritable()) co_return false;
        continue;
      }
      co_return false;
    }
    std::size_t sent = static_cast<std::size_t>(n);
    std::size_t from_a = std::min(sent, a_length);
    a += from_a, a_length -= from_a, sent -= from_a;
    b += sent, b_length -= sent;
    if (body_sent) *body_sent += sent;
  }
  co_return true;
}

asio::awaitable<bool> Connection::SendFileBody() {
  int fd = socket_.native_handle();
  ResponseWriter& w = x_->response;
  off_t offset = static_cast<off_t>(w.file_offset_);
  std::uint64_t remaining = w.file_length_;
  // Where the answer's stream stands: the header went just before, held back for the body.
  std::uint64_t answered = x_->head.size();
  while (remaining > 0) {
    if (closed_) co_return false;
    const std::uint64_t turn = remaining > kFileTurn ? TurnLength(answered) : remaining;
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, turn));
    ssize_t n = ::sendfile(fd, w.file_fd_, &offset, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!co_await WaitWritable()) co_return false;
        continue;
      }
      co_return false;
    }
    if (n == 0) co_return false;  // the file shrank under us: the length promised cannot be met
    remaining -= static_cast<std::uint64_t>(n);
    answered += static_cast<std::uint64_t>(n);
    w.bytes_written_ += static_cast<std::uint64_t>(n);
    // The thread's other connections are served before the next turn of this answer.
    if (remaining > 0) co_await asio::post(socket_.get_executor(), YieldToken());
  }
  co_return true;
}

std::uint64_t Connection::TurnLength(std::uint64_t answered) {
  if (segment_ == 0) {
    int size = 0;
    socklen_t length = sizeof size;
    const bool known = ::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &size, &length) == 0 && size > 0;
    segment_ = known ? static_cast<std::uint32_t>(size) : 1;
  }
  const std::uint64_t end = (answered + kFileTurn) / segment_ * segment_;
  return end > answered ? end - answered : kFileTurn;
}

void Connection::SerializeHeader(const Request& request, int status, bool keep_alive, bool has_body_length,
                                 std::uint64_t body_length) {
  std::string& head = x_->head;
  const ResponseWriter& w = x_->response;
  head.clear();
  head.append("HTTP/1.1 "sv);
  AppendDecimal(head, static_cast<std::uint64_t>(status));
  head.push_back(' ');
  std::string_view reason = StatusText(status);
  head.append(reason.empty() ? "status code"sv : reason);
  head.append("\r\n"sv);
  bool has_type = false;
  w.header_.ForEach([&](std::string_view name, std::string_view value) {
    if (TransportOwnsField(name)) return;
    if (!SafeFieldText(name) || !SafeFieldText(value) || name.empty()) return;
    if (name.size() == 12 && EqualFold(name, "Content-Type")) has_type = true;
    head.append(name).append(": "sv).append(value).append("\r\n"sv);
  });
  if (has_body_length && body_length > 0 && !has_type && w.file_fd_ < 0) {
    head.append("Content-Type: text/plain; charset=utf-8\r\n"sv);
  }
  head.append(DateLine());
  if (has_body_length) {
    head.append("Content-Length: "sv);
    AppendDecimal(head, body_length);
    head.append("\r\n"sv);
  }
  if (!keep_alive) {
    head.append("Connection: close\r\n"sv);
  } else if (request.ProtoMinor() == 0) {
    head.append("Connection: keep-alive\r\n"sv);
  }
  head.append("\r\n"sv);
}

asio::awaitable<bool> Connection::WriteResponse(const Request& request, bool keep_alive) {
  ResponseWriter& w = x_->response;
  const std::string& head = x_->head;
  std::string& small = x_->small;
  int status = w.status_ == 0 ? 200 : w.status_;
  bool bodiless_status = (status >= 100 && status < 200) || status == 204 || status == 304;
  bool is_file = w.file_fd_ >= 0;
  const std::string_view memory_body = w.MemoryBody();
  std::uint64_t length = is_file ? w.file_length_ : memory_body.size();
  if (bodiless_status) length = 0;
  SerializeHeader(request, status, keep_alive, !bodiless_status, length);
  bool head_only = request.Method() == "HEAD" || bodiless_status;
  if (head_only || length == 0) {
    co_return co_await SendAll(head.data(), head.size(), nullptr, 0, false, nullptr);
  }
  if (!is_file) {
    co_return co_await SendAll(head.data(), head.size(), memory_body.data(), memory_body.size(), false,
                               &w.bytes_written_);
  }
  // A small file goes out with its header in one send: one system call and one segment
  // instead of a held-back header and a sendfile. Reading it from the page cache is cheap.
  if (length <= kSmallFile) {
    small.resize(static_cast<std::size_t>(length));
    ssize_t got = ::pread(w.file_fd_, small.data(), small.size(), static_cast<off_t>(w.file_offset_));
    if (got == static_cast<ssize_t>(length)) {
      co_return co_await SendAll(head.data(), head.size(), small.data(), small.size(), false, &w.bytes_written_);
    }
    // A short or failed read falls back to sendfile, which reports the shortfall as such.
  }
  // The header goes out with the first file bytes (MSG_MORE holds it back briefly).
  if (!co_await SendAll(head.data(), head.size(), nullptr, 0, true, nullptr)) co_return false;
  co_return co_await SendFileBody();
}

void Connection::Finish(const Request& request) {
  ResponseWriter& w = x_->response;
  w.CloseFile();
  for (auto& callback : w.on_finished_) {
    try {
      callback(request, w);
    } catch (const std::exception& e) {
      WriteErrorLine(std::string("http: request finish callback failed: ") + e.what());
    } catch (...) {
      WriteErrorLine("http: request finish callback failed");
    }
  }
}

void Connection::ReportOwnAnswer(int status, std::size_t bytes) {
  if (!server_->options.own_answer) return;
  try {
    server_->options.own_answer(x_->request, status, bytes);
  } catch (const std::exception& e) {
    WriteErrorLine(std::string("http: own answer callback failed: ") + e.what());
  } catch (...) {
    WriteErrorLine("http: own answer callback failed");
  }
}

std::size_t Connection::SendSimpleAndClose(int status) {
  // Best effort, one non-blocking send: the connection ends right after.
  std::string& head = x_->head;
  head.clear();
  head.append("HTTP/1.1 ");
  AppendDecimal(head, static_cast<std::uint64_t>(status));
  head.push_back(' ');
  head.append(StatusText(status));
  head.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
  head.append(DateLine());
  std::string body = std::to_string(status) + " " + std::string(StatusText(status)) + "\n";
  head.append("Content-Length: ");
  AppendDecimal(head, body.size());
  head.append("\r\n\r\n");
  head.append(body);
  [[maybe_unused]] ssize_t n = ::send(socket_.native_handle(), head.data(), head.size(), MSG_NOSIGNAL);
  return body.size();
}

// A client that began a request and did not finish it in time is told so before the
// connection ends; one that sent nothing since its last answer is simply closed.
void Connection::AnswerUnfinishedRequest() {
  if (unfinished_ == nullptr) return;
  if (!unfinished_->started()) x_->request.Reset({}, {});
  ReportOwnAnswer(408, SendSimpleAndClose(408));
}

void Connection::TakeExchange(const std::string& peer) {
  if (x_) return;
  x_ = ExchangeShelf::Take();
  if (!x_) x_ = std::make_unique<Exchange>();
  // What an earlier request left is overwritten as this one is read; the rest starts empty.
  x_->request.SetPeerAddr(peer);
  x_->request.Context().Clear();
  x_->response.Recycle();
}

void Connection::GiveBackExchange() {
  if (!x_) return;
  // Closes an answer's file and drops finish callbacks that never ran (with what they hold).
  x_->response.Recycle();
  x_->parser.reset();
  const std::size_t held = x_->request.Header().Capacity() + x_->request.Body().capacity() +
                           x_->response.header_.Capacity() + x_->response.body_.capacity() +
                           x_->head.capacity() + x_->small.capacity();
  if (held <= kMaxKeptExchange) {
    ExchangeShelf::Put(std::move(x_));
  } else {
    x_.reset();
  }
}

asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self, tcp::endpoint peer) {
  ThreadConnections::Member counted;
  owner_->Register(this);
  // Whatever happens while serving (even running out of memory), the connection is closed
  // and leaves the listener's set, which must never hold a connection that is gone.
  try {
    co_await Serve(self, peer);
  } catch (const std::exception& e) {
    WriteErrorLine(std::string("http: connection failed: ") + e.what());
  } catch (...) {
    WriteErrorLine("http: connection failed");
  }
  busy_.store(false, std::memory_order_relaxed);
  Close();
  GiveBackExchange();
  owner_->Unregister(this);
}

asio::awaitable<void> Connection::Serve(std::shared_ptr<Connection> self, const tcp::endpoint& peer_endpoint) {
  const ServerOptions& options = server_->options;
  {
    // No delay and keep-alive probes came with the socket from its listener.
    beast::error_code ignored;
    socket_.native_non_blocking(true, ignored);
  }
  const std::string peer =
      localservice::JoinHostPort(localservice::IPText(peer_endpoint.address()), peer_endpoint.port());
  buffer_.max_size(options.max_header_bytes + 64 * 1024);
  asio::co_spawn(socket_.get_executor(), Watchdog(self), asio::detached);

  bool first = true;
  TimePoint accepted = Clock::now();
  while (!closed_) {
    // Wait for a request; idle until its first byte is here. A waiting connection holds no
    // receive space: what arrives is appended to a buffer made for it.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    idle_ = buffer_.size() == 0;
    busy_.store(!idle_, std::memory_order_relaxed);
    if (idle_ && (server_->shutting_down.load() || owner_->Draining())) break;
    // Whether a receive is tried before waiting for the socket's readiness. A busy thread
    // comes back to a connection late enough to find its next request there; a quiet one
    // would find the socket empty. After a try that found nothing, the next requests are
    // waited for without trying, for twice as many each time a try finds nothing again.
    //
    // Only while the thread has no more connections than one look at the event loop's
    // readiness list returns: a connection that tries at once is served every turn of the
    // thread, the ones that wait for readiness only as many per turn as one look returns, so
    // with more connections than that the waiting ones would get a fraction of the others'
    // turns. Beyond it every receive waits for readiness, and the turns go in the order the
    // requests arrived.
    const bool may_try = !first && ThreadConnections::Count() <= kReadyPerLook;
    if (!idle_ && !first) {
      // A request that came with the last one (pipelined) waits its turn behind the other
      // connections' work, as one that arrives later does.
      co_await asio::post(socket_.get_executor(), YieldToken());
      if (closed_) break;
    } else if (idle_ && may_try) {
      // The client sends its next request only once it has read this answer, so a receive
      // tried right now would find nothing and cost a system call. The other connections'
      // work comes first; by then the next request has often arrived and is read at once.
      co_await asio::post(socket_.get_executor(), YieldToken());
      if (closed_) break;
      if (buffer_.size() == 0 && (server_->shutting_down.load() || owner_->Draining())) break;
    }
    TimePoint request_start = Clock::now();
    bool try_at_once = false;
    if (idle_ && may_try) {
      if (skip_tries_ > 0) {
        --skip_tries_;
      } else {
        try_at_once = true;
      }
    }
    SetDeadline(first ? accepted + options.read_timeout : request_start + options.idle_timeout);
    // Made in the request's exchange once its first bytes are here.
    RequestParser* parser = nullptr;
    beast::error_code ec;
    bool got_bytes = buffer_.size() > 0;
    bool sent_continue = false;
    bool read_failed = false;
    if (got_bytes && !first) SetDeadline(Clock::now() + options.read_timeout);
    for (;;) {
      bool lone_cr = false;
      if (buffer_.size() > 0 && !parser) {
        TakeExchange(peer);
        parser = &x_->parser.emplace(x_->request, options.max_body_bytes, options.max_header_bytes);
        unfinished_ = parser;
      }
      if (buffer_.size() > 0 && !parser->got_some()) {
        buffer_.consume(EmptyLinesBefore(BufferText(), &lone_cr));
      }
      if (buffer_.size() > 0 && !lone_cr) {
        std::size_t used = parser->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == beast::http::error::need_more) {
          ec = {};
          if (!parser->is_header_done() && HoldsHeaderEnd(BufferText())) {
            ec = beast::http::error::bad_version;
            break;
          }
        } else if (ec) {
          break;
        }
        if (parser->is_done()) break;
        if (parser->is_header_done() && !sent_continue && x_->request.ProtoMinor() == 1 &&
            EqualFold(x_->request.Header().Get("Expect"), "100-continue")) {
          sent_continue = true;
          static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!co_await SendAll(kContinue, sizeof kContinue - 1, nullptr, 0, false, nullptr)) {
            read_failed = true;
            break;
          }
          SetDeadline(request_start + options.read_timeout);
        }
      }
      if (buffer_.size() >= buffer_.max_size()) {
        ec = beast::http::error::header_limit;
        break;
      }
      const std::size_t room = buffer_.max_size() - buffer_.size();
      ssize_t n = -1;
      if (std::exchange(try_at_once, false)) {
        n = ReceiveAppending(socket_.native_handle(), buffer_, room, MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          read_failed = true;
          break;
        }
        if (n < 0) {
          skip_tries_ = try_backoff_;
          try_backoff_ = std::min(2 * try_backoff_, kMaxTryBackoff);
        } else {
          try_backoff_ = 1;
        }
      }
      if (n < 0) {
        // The event loop tries the socket at once only when it has not seen it emptied since
        // its last readiness edge. Waiting through a receive rather than a readiness wait
        // leaves the socket's epoll registration alone (a readiness wait re-arms it with a
        // system call every time).
        ArmWatchdog();
        auto [receive_error, received] = co_await socket_.async_receive(DrainedReceive(buffer_, room), kTuple);
        if (receive_error || closed_) {
          read_failed = true;
          break;
        }
        n = static_cast<ssize_t>(received);
      }
      if (n > 0) {
        if (!got_bytes) {
          got_bytes = true;
          idle_ = false;
          busy_.store(true, std::memory_order_relaxed);
          request_start = Clock::now();
          if (!first) SetDeadline(request_start + options.read_timeout);
        }
        continue;
      }
      read_failed = true;
      break;
    }
    first = false;
    unfinished_ = nullptr;
    if (read_failed || closed_) break;
    if (ec) {
      int status = 400;
      if (ec == beast::http::error::bad_version && !parser->started() && NamesOtherMajorVersion(BufferText())) {
        status = 505;
      }
      if (ec == beast::http::error::body_limit) status = 413;
      if (ec == beast::http::error::header_limit) status = 431;
      // What an earlier request left in the exchange must not pass for this one's facts.
      if (!parser->started()) x_->request.Reset({}, {});
      ReportOwnAnswer(status, SendSimpleAndClose(status));
      break;
    }
    ClearDeadline();
    idle_ = false;
    busy_.store(true, std::memory_order_relaxed);

    // Answer it.
    x_->response.started_ = request_start;
    bool keep_alive = parser->keep_alive() && server_->keep_alives.load() && !server_->shutting_down.load();
    const bool own_answer = x_->request.BadPath() || (options.require_host && !HostFieldsValid(x_->request));
    if (own_answer) {
      Error(x_->response, "400 Bad Request", 400);
    } else {
      try {
        server_->handler(x_->response, x_->request);
      } catch (const AbortHandler&) {
        x_->response.Abort();
      } catch (const std::exception& e) {
        WriteErrorLine("http: panic serving " + peer + ": " + e.what());
        x_->response.Reset();
        x_->response.WriteHeader(500);
        keep_alive = false;
      } catch (...) {
        WriteErrorLine("http: panic serving " + peer);
        x_->response.Reset();
        x_->response.WriteHeader(500);
        keep_alive = false;
      }
    }
    if (x_->response.aborted_) {
      x_->response.completed_ = false;
      Finish(x_->request);
      break;
    }
    if (x_->response.close_ || owner_->Draining()) keep_alive = false;
    bool sent = co_await WriteResponse(x_->request, keep_alive);
    x_->response.completed_ = sent;
    // An answer cut short counts only the bytes its client took.
    if (!sent) x_->response.bytes_written_ -= std::min<std::uint64_t>(x_->response.bytes_written_, unsent_at_close_);
    ClearDeadline();
    Finish(x_->request);
    if (own_answer) ReportOwnAnswer(x_->response.Status(), x_->response.BytesWritten());
    if (!sent || !keep_alive) {
      if (sent) {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      break;
    }
    GiveBackExchange();
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------

std::shared_ptr<Listener> Listener::Make(std::unique_ptr<localservice::tcpKeepAliveListener> listener) {
  auto state = std::make_shared<State>();
  if (listener) {
    state->port = listener->Port();
    state->addr = listener->Addr();
    state->fd = listener->Release();
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(state->fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) state->family = storage.ss_family;
  } else {
    state->closed = true;
  }
  return std::make_shared<Listener>(std::move(state));
}

Listener::~Listener() { state_->CloseAcceptor(); }

int Listener::Port() const { return state_->port; }
const std::string& Listener::Addr() const { return state_->addr; }
void Listener::Close() {
  state_->CloseAcceptor();
  state_->WaitAcceptorClosed(Clock::now() + kAcceptorCloseWait);
}

std::size_t Listener::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

platform::Error Listener::CloseAndDrain(Duration deadline) {
  TimePoint until = Clock::now() + deadline;
  {
    std::lock_guard lock(state_->mutex);
    state_->draining = true;
  }
  state_->CloseAcceptor();
  state_->WaitAcceptorClosed(std::max(until, Clock::now() + kAcceptorCloseWait));
  state_->CloseIdle();
  if (state_->WaitEmpty(until)) return {};
  std::size_t forced = OpenConnections();
  state_->ForEachConnection([](detail::Connection& c) { c.Close(); });
  state_->WaitEmpty(Clock::now() + std::chrono::seconds(1));
  return platform::Error(Sprintf("http: %zu connection(s) still busy after the drain deadline were closed", forced));
}

std::vector<std::shared_ptr<Listener::State>> Server::Impl::LiveListeners() {
  std::vector<std::shared_ptr<Listener::State>> live;
  std::lock_guard lock(mutex);
  for (auto it = listeners.begin(); it != listeners.end();) {
    if (auto p = it->lock()) {
      live.push_back(std::move(p));
      ++it;
    } else {
      it = listeners.erase(it);
    }
  }
  return live;
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
}

Server::~Server() {
  impl_->shutting_down.store(true);
  for (auto& l : impl_->LiveListeners()) {
    l->CloseAcceptor();
    l->ForEachConnection([](detail::Connection& c) { c.Close(); });
  }
}

namespace {

// The most connections taken from the backlog in one turn of the accepting thread: the
// size of a full backlog.
constexpr int kAcceptBatch = SOMAXCONN;

// The connection is made on its own thread, so its memory comes from that thread's arena.
void StartConnection(tcp::socket socket, const tcp::endpoint& peer, const std::shared_ptr<Server::Impl>& server,
                     const std::shared_ptr<Listener::State>& state) {
  auto executor = socket.get_executor();
  asio::post(executor, [socket = std::move(socket), peer, server, state]() mutable {
    auto connection = std::make_shared<detail::Connection>(std::move(socket), server, state);
    auto own = connection->Executor();
    asio::co_spawn(own, connection->Run(connection, peer), asio::detached);
  });
}

// Sets on a listening socket what every connection accepted from it inherits (Linux copies
// these options into each accepted socket): answers leave at once instead of waiting to be
// joined by more, and keep-alive probes find peers that vanished. Set once here, each
// connection is spared its own system calls for them.
void SetInheritedConnectionOptions(int listen_fd) {
  int on = 1;
  ::setsockopt(listen_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  localservice::tcpKeepAliveListener::EnableKeepAlive(listen_fd);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::Impl> server, std::shared_ptr<Listener::State> state) {
  IOPool& pool = IOPool::Get();
  asio::steady_timer backoff(*state->accept_context);
  Duration delay = std::chrono::milliseconds(5);
  platform::Error result;
  {
    beast::error_code ignored;
    state->acceptor->non_blocking(true, ignored);
  }
  const int listen_fd = state->acceptor->native_handle();
  auto closed = [&] {
    return server->shutting_down.load()
               ? platform::Error(kErrServerClosed)
               : platform::Error("accept tcp " + state->addr + ": use of closed network connection");
  };
  for (;;) {
    // A wait re-arms the listener's registration, which reports at once a backlog still
    // holding connections (one left by a full batch or by descriptors running out).
    auto [ec] = co_await state->acceptor->async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      result = closed();
      break;
    }
    if (ec) {
      result = platform::Error("accept tcp " + state->addr + ": " + ec.message());
      break;
    }
    // Everyone already waiting in the backlog comes in now, in one turn of the accepting
    // thread: each new connection then waits at most one turn of its I/O thread. The peer's
    // address comes with the accept.
    int failure = 0;
    for (int i = 0; i < kAcceptBatch; ++i) {
      tcp::endpoint peer;
      socklen_t length = static_cast<socklen_t>(peer.capacity());
      int fd = ::accept4(listen_fd, peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;  // that one is gone
        if (errno != EAGAIN && errno != EWOULDBLOCK) failure = errno;
        break;
      }
      peer.resize(length);
      asio::io_context& context = pool.Next();
      beast::error_code assigned;
      tcp::socket socket(context);
      socket.assign(peer.protocol(), fd, assigned);
      if (assigned) {
        ::close(fd);
        continue;
      }
      StartConnection(std::move(socket), peer, server, state);
    }
    if (failure == 0) {
      delay = std::chrono::milliseconds(5);
      continue;
    }
    if (failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM) {
      // Out of descriptors or memory for a moment: wait and try again, as later accepts may work.
      backoff.expires_after(delay);
      co_await backoff.async_wait(kTuple);
      delay = std::min<Duration>(delay * 2, std::chrono::seconds(1));
      continue;
    }
    if (failure == EBADF || failure == EINVAL) {
      result = closed();
      break;
    }
    result = platform::Error("accept tcp " + state->addr + ": " + std::strerror(failure));
    break;
  }
  {
    beast::error_code ignored;
    state->acceptor->close(ignored);
  }
  std::lock_guard lock(state->mutex);
  state->done = true;
  state->result = result;
  state->changed.notify_all();
}

}  // namespace

platform::Error Server::Serve(const std::shared_ptr<Listener>& listener) {
  auto state = listener->state();
  if (impl_->shutting_down.load()) {
    listener->Close();
    return platform::Error(kErrServerClosed);
  }
  {
    std::lock_guard lock(state->mutex);
    if (state->served_once) return platform::Error("http: listener " + state->addr + " is already served");
    if (state->closed || state->fd < 0) {
      return platform::Error("accept tcp " + state->addr + ": use of closed network connection");
    }
    state->served_once = true;
    state->serving = true;
    state->accept_context = &IOPool::Get().Accepting();
    state->acceptor = std::make_unique<tcp::acceptor>(*state->accept_context);
    beast::error_code ec;
    state->acceptor->assign(state->family == AF_INET6 ? tcp::v6() : tcp::v4(), state->fd, ec);
    if (ec) return platform::Error("http: cannot serve " + state->addr + ": " + ec.message());
    SetInheritedConnectionOptions(state->fd);
    state->fd = -1;  // the acceptor owns it now
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->listeners.push_back(state);
  }
  // Shutdown may have begun between the check above and the registration.
  if (impl_->shutting_down.load()) state->CloseAcceptor();
  asio::co_spawn(*state->accept_context, AcceptLoop(impl_, state), asio::detached);
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->done; });
  if (impl_->shutting_down.load()) return platform::Error(kErrServerClosed);
  return state->result;
}

void Server::SetKeepAlivesEnabled(bool enabled) {
  impl_->keep_alives.store(enabled);
  if (!enabled) CloseIdleConnections();
}

void Server::CloseIdleConnections() {
  for (auto& l : impl_->LiveListeners()) l->CloseIdle();
}

std::size_t Server::OpenConnections() const {
  std::size_t count = 0;
  for (auto& l : impl_->LiveListeners()) {
    std::lock_guard lock(l->mutex);
    count += l->connections.size();
  }
  return count;
}

platform::Error Server::Shutdown(Duration deadline) {
  TimePoint until = Clock::now() + deadline;
  impl_->shutting_down.store(true);
  impl_->keep_alives.store(false);
  auto listeners = impl_->LiveListeners();
  for (auto& l : listeners) l->CloseAcceptor();
  // Connections that finish a response close themselves now; idle ones are closed here,
  // and again while waiting, for any that turned idle in between.
  for (;;) {
    for (auto& l : listeners) l->CloseIdle();
    bool all_done = true;
    TimePoint step = std::min(until, Clock::now() + std::chrono::milliseconds(100));
    for (auto& l : listeners) {
      if (!l->WaitEmpty(step)) all_done = false;
    }
    if (all_done) return {};
    if (Clock::now() >= until) return platform::Error(kDeadlineExceeded);
  }
}

}  // namespace platform::http
