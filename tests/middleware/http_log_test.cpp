// The request-log middleware on a real server over loopback: one record per request however
// the request ends, and no record outlives its connection.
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
#include <map>
#include <stdexcept>
#include <thread>

#include "../loopback_connect.hpp"
#include "localservice/localservice.hpp"
#include "log_lines.hpp"
#include "platform/http/server.hpp"

namespace {

using namespace std::chrono_literals;
using E = ::protobuf::LogEntry;
namespace http = platform::http;

// Makes default records and counts those that still exist.
class CountingFormatter final : public middleware::LogFormatter {
 public:
  explicit CountingFormatter(std::shared_ptr<middleware::LoggerInterface> logger) : inner_(std::move(logger)) {}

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
      std::atomic<int>& live;
    };
    return std::make_shared<Counted>(inner_.NewLogEntry(std::move(facts)), live);
  }

  std::atomic<int> live{0};

 private:
  middleware::DefaultLogFormatter inner_;
};

int Connect(int port) {
  int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0) << "connecting to port " << port;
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
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

std::string Get(const std::string& target, bool close = true) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: log-test\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

template <typename Condition>
bool WaitFor(Condition condition) {
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

constexpr size_t kBig = 8 << 20;

TEST(LogMiddleware, OneRecordPerRequestHoweverItEnds) {
  auto capture = std::make_shared<logtest::CapturingLogger>();
  auto formatter = std::make_shared<CountingFormatter>(capture);
  std::mutex mutex;
  std::vector<std::string> events;
  middleware::Metrics metrics;
  metrics.Event = [&](std::string_view name) {
    std::lock_guard lock(mutex);
    events.emplace_back(name);
  };
  middleware::RequestLogger logger(formatter, metrics);

  http::Handler site = [](http::ResponseWriter& w, http::Request& r) {
    std::string_view path = r.Path();
    if (path == "/ok") {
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
  auto served = std::async(std::launch::async, [&] { return server.Serve(listener); });

  EXPECT_NE(Exchange(port, Get("/ok")).find("has record"), std::string::npos);
  EXPECT_NE(Exchange(port, Get("/fail")).find(" 500 "), std::string::npos);
  EXPECT_EQ(Exchange(port, Get("/abort")), "");
  // Two requests on one connection: two records.
  EXPECT_NE(Exchange(port, Get("/ok", false) + Get("/missing")).find(" 404 "), std::string::npos);
  {
    // The client goes away before reading a large answer: sending fails, still one record.
    int fd = Connect(port);
    std::string request = Get("/big");
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    std::this_thread::sleep_for(20ms);
    ::close(fd);
  }
  constexpr size_t kRequests = 6;
  EXPECT_TRUE(WaitFor([&] { return capture->Lines().size() >= kRequests; }));
  EXPECT_FALSE(server.Shutdown(2s));
  EXPECT_TRUE(http::IsServerClosed(served.get()));
  // Records go with their request's callbacks, also when a connection ends.
  EXPECT_TRUE(WaitFor([&] { return formatter->live.load() == 0; })) << formatter->live.load() << " records left";

  std::map<std::string, std::vector<E>> by_path;
  for (const auto& line : capture->Lines()) {
    E entry;
    ASSERT_TRUE(logtest::DecodePayload(line, &entry)) << line;
    by_path[entry.path()].push_back(entry);
  }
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
      EXPECT_EQ(record.remote_address().rfind("127.0.0.1:", 0), 0u) << record.remote_address();
      EXPECT_EQ(record.elapsed_ui(), middleware::DurationText(std::chrono::nanoseconds(record.elapsed())));
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(events.size(), 2 * kRequests);
  EXPECT_EQ(std::count(events.begin(), events.end(), "path[/ok]"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "5xx"), 1);
}

}  // namespace
