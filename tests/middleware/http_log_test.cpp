// The request-log middleware on a real server over loopback: one record per request however
// the request ends, no record outlives its connection, and records reused for later requests
// carry only their own request's facts.
#include "middleware/http_log.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "../loopback_connect.hpp"
#include "localservice/localservice.hpp"
#include "log_lines.hpp"
#include "platform/http/middleware.hpp"
#include "platform/http/server.hpp"

// Every heap allocation of the process, counted.
namespace {
// Constant-initialized, so allocations made during static initialization, before main, are counted
// too. Relaxed order is enough for a plain tally.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Replaces the global allocation function for the whole test program. malloc may return null for
// size 0, so one byte is requested instead, as a successful new must return a non-null pointer.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Memory from the replaced new comes from malloc, so the delete forms must all release it with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using E = ::protobuf::LogEntry;
namespace http = platform::http;

// Makes default records and counts those that still exist.
class CountingFormatter final : public middleware::LogFormatter {
 public:
  explicit CountingFormatter(std::shared_ptr<middleware::LoggerInterface> logger) : inner_(std::move(logger)) {}

  // Wraps the default record in one that forwards its calls and follows its own lifetime:
  // construction raises `live`, destruction lowers it. The count returns to 0 only when the last
  // shared owner has let go.
  std::shared_ptr<middleware::LogEntry> NewLogEntry(middleware::RequestFacts facts) override {
    struct Counted final : middleware::LogEntry {
      Counted(std::shared_ptr<middleware::LogEntry> entry, std::atomic<int>& live) : inner(std::move(entry)), live(live) {
        ++live;
      }
      ~Counted() override { --live; }
      void Write(int status, std::int64_t bytes, std::chrono::nanoseconds elapsed) override {
        inner->Write(status, bytes, elapsed);
      }
      void Panic(std::string_view value, std::string_view stack) override { inner->Panic(value, stack); }
      std::shared_ptr<middleware::LogEntry> inner;
      // Refers to the formatter's counter, so the formatter must outlive the records it hands out.
      std::atomic<int>& live;
    };
    return std::make_shared<Counted>(inner_.NewLogEntry(std::move(facts)), live);
  }

  // Changed on server threads and polled by the test thread, hence atomic.
  std::atomic<int> live{0};

 private:
  middleware::DefaultLogFormatter inner_;
};

int Connect(int port) {
  int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0) << "connecting to port " << port;
  // A server that never answers or closes makes recv fail after two seconds instead of hanging the
  // test.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Sends `requests` on one connection and reads until the server closes it.
std::string Exchange(int port, const std::string& requests) {
  int fd = Connect(port);
  EXPECT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  std::string answer;
  char buffer[65536];
  // Ends on 0, an orderly close, and on a negative result, a reset or the timeout. The last
  // request should therefore ask for the connection to be closed, or the loop runs into the
  // timeout.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// With `close` false the connection stays open, so another request can follow it in the same send.
std::string Get(const std::string& target, bool close = true) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: log-test\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

template <typename Condition>
bool WaitFor(Condition condition) {
  // Polls every 2 ms for up to 3 seconds. The check after the loop covers a condition that came
  // true during the last sleep.
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// 8 shifted left by 20 is 8,388,608 bytes.
constexpr size_t kBig = 8 << 20;

TEST(LogMiddleware, OneRecordPerRequestHoweverItEnds) {
  auto capture = std::make_shared<logtest::CapturingLogger>();
  auto formatter = std::make_shared<CountingFormatter>(capture);
  std::mutex mutex;
  std::vector<std::string> events;
  middleware::Metrics metrics;
  // Server threads can call this at the same time, so the list is locked, and the name is copied
  // because a view does not own its text.
  metrics.Event = [&](std::string_view name) {
    std::lock_guard lock(mutex);
    events.emplace_back(name);
  };
  middleware::RequestLogger logger(formatter, metrics);

  // The path selects how the request ends: a normal answer, an exception, an abort after the
  // status was set, a large body, or not found.
  http::Handler site = [](http::ResponseWriter& w, http::Request& r) {
    std::string_view path = r.Path();
    if (path == "/ok") {
      // "has record" is 10 bytes long, which is the byte count expected for /ok below.
      w.Write(middleware::LogEntryOf(r) ? "has record" : "no record");
    } else if (path == "/fail") {
      throw std::runtime_error("handler failed");
    } else if (path == "/abort") {
      w.WriteHeader(202);
      throw http::AbortHandler{};
    } else if (path == "/big") {
      w.Write(std::string(kBig, 'b'));
    } else {
      http::NotFound(w);
    }
  };
  auto listen = localservice::TCPListen("127.0.0.1:0");
  ASSERT_FALSE(listen.error) << listen.error.text();
  const int port = listen.port;
  http::Server server(middleware::RequestLoggerMiddleware(logger)(site));
  auto listener = http::Listener::Make(std::move(listen.listener));
  // Serve blocks until Shutdown, so it runs on its own thread. The lambda borrows `server` and
  // `listener`, which are declared before the future and so outlive it.
  auto served = std::async(std::launch::async, [&] { return server.Serve(listener); });

  EXPECT_NE(Exchange(port, Get("/ok")).find("has record"), std::string::npos);
  EXPECT_NE(Exchange(port, Get("/fail")).find(" 500 "), std::string::npos);
  // An abort drops the connection without an answer, although the record still reports the 202
  // that the handler had set.
  EXPECT_EQ(Exchange(port, Get("/abort")), "");
  // Two requests on one connection: two records.
  EXPECT_NE(Exchange(port, Get("/ok", false) + Get("/missing")).find(" 404 "), std::string::npos);
  {
    // The client goes away before reading a large answer: sending fails, still one record.
    int fd = Connect(port);
    std::string request = Get("/big");
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Lingering for zero seconds makes close send a reset and discard pending data, so the
    // server's sending fails rather than ending in order.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // Gives the server time to read the request and start answering; an immediate reset could
    // arrive before the request was handled and leave no record.
    std::this_thread::sleep_for(20ms);
    ::close(fd);
  }
  // /ok, /fail, /abort, then /ok and /missing on one connection, then /big.
  constexpr size_t kRequests = 6;
  // A client can have its answer before the record is printed, so the count is awaited rather than
  // read once.
  EXPECT_TRUE(WaitFor([&] { return capture->Lines().size() >= kRequests; }));
  EXPECT_FALSE(server.Shutdown(2s));
  EXPECT_TRUE(http::IsServerClosed(served.get()));
  // Records go with their request's callbacks, also when a connection ends.
  EXPECT_TRUE(WaitFor([&] { return formatter->live.load() == 0; })) << formatter->live.load() << " records left";

  // Grouped by path, since requests on separate connections need not be logged in the order they
  // were sent.
  std::map<std::string, std::vector<E>> by_path;
  for (const auto& line : capture->Lines()) {
    E entry;
    ASSERT_TRUE(logtest::DecodePayload(line, &entry)) << line;
    by_path[entry.path()].push_back(entry);
  }
  // Taken again after shutdown, so a late duplicate record would show up as a seventh line.
  ASSERT_EQ(capture->Lines().size(), kRequests);
  struct Expected {
    const char* path;
    size_t count;
    int status;
    std::int64_t bytes;  // -1: whatever was sent
  };
  const Expected expected[] = {
      {"/ok", 2, 200, 10}, {"/fail", 1, 500, 0}, {"/abort", 1, 202, 0}, {"/missing", 1, 404, 19}, {"/big", 1, 200, -1},
  };
  for (const auto& e : expected) {
    // Indexing creates an empty list for a path with no record, and the size check then reports
    // it.
    const auto& records = by_path[e.path];
    ASSERT_EQ(records.size(), e.count) << e.path;
    for (const E& record : records) {
      EXPECT_EQ(record.status(), e.status) << e.path;
      if (e.bytes >= 0) {
        EXPECT_EQ(record.bytes(), e.bytes) << e.path;
      }
      EXPECT_LE(record.bytes(), static_cast<std::int64_t>(kBig)) << e.path;
      EXPECT_EQ(record.user_agent(), "log-test") << e.path;
      EXPECT_EQ(record.host(), "127.0.0.1") << e.path;
      EXPECT_EQ(record.proto(), "HTTP/1.1") << e.path;
      // rfind from position 0 tests for a prefix; the client's port varies.
      EXPECT_EQ(record.remote_address().rfind("127.0.0.1:", 0), 0u) << record.remote_address();
      EXPECT_EQ(record.elapsed_ui(), middleware::DurationText(std::chrono::nanoseconds(record.elapsed())));
    }
  }
  std::lock_guard lock(mutex);
  // Two events for each of the 6 requests make 12. Only the handler that throws counts as a 5xx.
  EXPECT_EQ(events.size(), 2 * kRequests);
  EXPECT_EQ(std::count(events.begin(), events.end(), "path[/ok]"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "5xx"), 1);
}

// Counts the records it is given; keeps their payloads only while asked to.
class KeepingLogger final : public middleware::LoggerInterface {
 public:
  // The count rises after the line is stored, so a test that has seen the new count can rely on
  // the line being there. While `keep` is false nothing is copied, which keeps this logger's own
  // allocations out of the measurement.
  void Print(std::string_view line) override {
    if (keep.load()) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
    printed.fetch_add(1);
  }
  std::atomic<bool> keep{false};
  std::atomic<std::uint64_t> printed{0};
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Sends `request` on `fd` and reads its answer: the header and, for a GET, the two body bytes.
bool Ask(int fd, std::string_view request, bool has_body) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  char answer[1024];
  std::size_t got = 0;
  for (;;) {
    std::string_view so_far(answer, got);
    std::size_t end = so_far.find("\r\n\r\n");
    // With the blank line found at offset 120, a GET needs 120 + 4 + 2 = 126 bytes and a HEAD 124.
    // Stopping earlier would leave body bytes to be taken for the start of the next answer.
    if (end != std::string_view::npos && got >= end + 4 + (has_body ? 2 : 0)) return true;
    // An answer that fills the buffer leaves a length of 0, for which recv returns 0, so the call
    // fails instead of writing past the end.
    ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
}

TEST(LogMiddleware, ASteadyStreamOfRequestsTakesNoHeapMemoryAndReusedRecordsHoldOnlyTheirOwnFacts) {
  auto logger_output = std::make_shared<KeepingLogger>();
  middleware::RequestLogger logger(std::make_shared<middleware::DefaultLogFormatter>(logger_output));
  http::Handler site = [](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    if (r.Method() == "GET") w.Write("ok");
  };
  auto listen = localservice::TCPListen("127.0.0.1:0");
  ASSERT_FALSE(listen.error) << listen.error.text();
  const int port = listen.port;
  // RequestID wraps the logging middleware, so it handles the request first and the identifier is
  // there for the record.
  http::Server server(http::RequestID(middleware::RequestLoggerMiddleware(logger)(site)));
  auto listener = http::Listener::Make(std::move(listen.listener));
  auto served = std::async(std::launch::async, [&] { return server.Serve(listener); });

  // Two kinds of request in turn: one with every fact long enough to need memory of its own,
  // one with the fewest facts (no agent, no identifier of its own, another method and host).
  const std::string full =
      "GET /first/with/a/longer/path?and=a-query HTTP/1.1\r\nHost: 127.0.0.1.example.test\r\n"
      "User-Agent: an-agent-whose-name-is-long\r\nX-Request-Id: an-identifier-the-client-gave\r\n\r\n";
  const std::string bare = "HEAD /2 HTTP/1.1\r\nHost: a\r\n\r\n";
  int fd = Connect(port);
  // Requests strictly alternate on one connection, each answer being read before the next request
  // goes out. A record reused from the long request would expose any text left over in the bare
  // one.
  auto ask_pairs = [&](int pairs) {
    for (int i = 0; i < pairs; ++i) {
      if (!Ask(fd, full, true) || !Ask(fd, bare, false)) return false;
    }
    return true;
  };
  constexpr int kWarmUp = 50, kCounted = 200;
  ASSERT_TRUE(ask_pairs(kWarmUp));
  // The 50 warm-up pairs must print 100 lines before the counter is read; otherwise the last
  // warm-up record could allocate inside the measured span.
  ASSERT_TRUE(WaitFor([&] { return logger_output->printed.load() == 2 * kWarmUp; }));
  const std::uint64_t before = g_allocations.load();
  ASSERT_TRUE(ask_pairs(kCounted));
  ASSERT_TRUE(WaitFor([&] { return logger_output->printed.load() == 2 * (kWarmUp + kCounted); }));
  // The limit below is 2 * 200 / 100 = 4 allocations for 400 requests, so occasional growth passes
  // but one allocation per request does not.
  const std::uint64_t taken = g_allocations.load() - before;
  // Once warm, a request's parsing, answer, record and log line reuse what earlier ones held.
  EXPECT_LE(taken, 2u * kCounted / 100) << taken << " allocations for " << 2 * kCounted << " requests";

  // Switched on only after the measurement, because storing lines allocates.
  logger_output->keep = true;
  ASSERT_TRUE(ask_pairs(2));
  // 2 * (50 + 200 + 2) = 504 lines in total, of which the last four are kept.
  ASSERT_TRUE(WaitFor([&] { return logger_output->printed.load() == 2 * (kWarmUp + kCounted + 2); }));
  ::close(fd);
  EXPECT_FALSE(server.Shutdown(2s));
  EXPECT_TRUE(http::IsServerClosed(served.get()));

  std::lock_guard lock(logger_output->mutex);
  ASSERT_EQ(logger_output->lines.size(), 4u);
  std::set<std::string> generated_ids;
  for (std::size_t i = 0; i < 4; ++i) {
    E record;
    ASSERT_TRUE(logtest::DecodePayload(logger_output->lines[i], &record));
    // Even positions hold the long request and odd ones the bare request, following the order in
    // which they were sent.
    if (i % 2 == 0) {
      EXPECT_EQ(record.method(), E::GET);
      EXPECT_EQ(record.path(), "/first/with/a/longer/path?and=a-query");
      EXPECT_EQ(record.host(), "127.0.0.1.example.test");
      EXPECT_EQ(record.user_agent(), "an-agent-whose-name-is-long");
      EXPECT_EQ(record.request_id(), "an-identifier-the-client-gave");
      EXPECT_EQ(record.bytes(), 2);
    } else {
      EXPECT_EQ(record.method(), E::HEAD);
      EXPECT_EQ(record.path(), "/2");
      EXPECT_EQ(record.host(), "a");
      EXPECT_EQ(record.user_agent(), "");
      EXPECT_NE(record.request_id(), "an-identifier-the-client-gave");
      generated_ids.insert(record.request_id());
      EXPECT_EQ(record.bytes(), 0);
    }
    EXPECT_EQ(record.status(), 200);
  }
  // Two bare requests must yield two different identifiers, so a generated one is not carried over
  // either.
  EXPECT_EQ(generated_ids.size(), 2u);
}

}  // namespace
