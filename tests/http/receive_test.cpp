// How a kept-alive connection reads its requests: every request is read, however the client
// spaces and splits them, and a client that pauses before each request does not cost the
// server a receive that finds nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_connect.hpp"
#include "localservice/localservice.hpp"
#include "platform/http/server.hpp"

namespace {
std::atomic<long> g_receives{0};
}  // namespace

// Every receive of the process comes through here (the server's and its event loop's); the
// test's client reads and writes with read and write, so only the server's are counted.
extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  g_receives.fetch_add(1, std::memory_order_relaxed);
  return ::syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}

namespace {

using namespace std::chrono_literals;

class Site {
 public:
  Site() : server_([](platform::http::ResponseWriter& w, platform::http::Request& r) {
             w.Header().Set("Content-Type", "text/plain");
             w.Write("you asked for " + std::string(r.Target()) + "\n");
           }) {
    platform::http::SetIOThreads(1);
    auto listened = localservice::TCPListen("localhost:0");
    EXPECT_FALSE(listened.error) << listened.error.text();
    port_ = listened.port;
    listener_ = platform::http::Listener::Make(std::move(listened.listener));
    serving_ = std::thread([this] { server_.Serve(listener_); });
  }
  ~Site() {
    EXPECT_FALSE(server_.Shutdown(5s));
    serving_.join();
  }

  int Connect() const {
    int s = ConnectLoopback(port_);
    EXPECT_GE(s, 0) << "connecting to port " << port_;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }

 private:
  platform::http::Server server_;
  std::shared_ptr<platform::http::Listener> listener_;
  std::thread serving_;
  int port_ = 0;
};

std::string Request(int n) { return "GET /r" + std::to_string(n) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

void Send(int s, const std::string& bytes) {
  ASSERT_EQ(::write(s, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads until `count` answers have come in whole, or a minute has passed; returns the text.
std::string ReadAnswers(int s, int count) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto answers = [&] {
    int n = 0;
    for (std::size_t at = got.find("you asked for"); at != std::string::npos; at = got.find("you asked for", at + 1)) {
      if (got.find('\n', at) != std::string::npos) ++n;
    }
    return n;
  };
  while (answers() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(s, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(HttpReceive, EveryRequestIsReadHoweverTheClientSpacesAndSplitsThem) {
  Site site;
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent one after another, with a pause between
    int answers;
  };
  const std::string first = Request(1), second = Request(2);
  const std::vector<Case> cases = {
      {"one request", {first}, 1},
      {"a request in two parts", {first.substr(0, 10), first.substr(10)}, 1},
      {"a request in three parts, the head's end last", {first.substr(0, 12), first.substr(12, 18), first.substr(30)}, 1},
      {"two requests in one write", {first + second}, 2},
      {"a request and the start of the next", {first + second.substr(0, 7), second.substr(7)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int s = site.Connect();
    // Twice on the same connection: the second time the connection is kept alive and has
    // already waited for a request once.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& part : c.writes) {
        Send(s, part);
        std::this_thread::sleep_for(30ms);  // the client pauses; the server must still read on
      }
      std::string got = ReadAnswers(s, c.answers);
      EXPECT_NE(got.find("you asked for /r1\n"), std::string::npos) << got;
      if (c.answers == 2) {
        EXPECT_NE(got.find("you asked for /r2\n"), std::string::npos) << got;
      }
    }
    ::close(s);
  }
}

TEST(HttpReceive, AClientThatPausesBeforeEachRequestCostsOneReceivePerRequest) {
  Site site;
  const int s = site.Connect();
  // The first requests teach the connection that this client takes its time.
  for (int i = 0; i < 8; ++i) {
    Send(s, Request(i));
    ASSERT_NE(ReadAnswers(s, 1).find("you asked for"), std::string::npos);
    std::this_thread::sleep_for(20ms);
  }
  const int kRequests = 40;
  const long before = g_receives.load();
  for (int i = 0; i < kRequests; ++i) {
    Send(s, Request(i));
    ASSERT_NE(ReadAnswers(s, 1).find("you asked for /r" + std::to_string(i) + "\n"), std::string::npos);
    std::this_thread::sleep_for(20ms);
  }
  const long receives = g_receives.load() - before;
  // One receive per request reads it; a receive tried before each request arrived would
  // double that.
  EXPECT_LE(receives, kRequests + kRequests / 4) << receives << " receives for " << kRequests << " requests";
  ::close(s);
}

}  // namespace
