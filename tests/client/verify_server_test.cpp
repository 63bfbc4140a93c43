#include "client/verify_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "localservice/localservice.hpp"
#include "platform/context.hpp"

namespace {

using namespace std::chrono_literals;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Reads until the peer closes or `limit` passes.
std::string ReadAll(int fd, platform::Duration limit = 3s) {
  std::string data;
  auto end = platform::Clock::now() + limit;
  char buffer[4096];
  while (platform::Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::string Post(const std::string& target, const std::string& body, const std::string& extra = "Connection: close\r\n") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:9\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server on a loopback port whose handler echoes the request it was given.
class Running {
 public:
  explicit Running(client::ServerLimits limits = {}, client::VerifyServer::Handler handler = nullptr) {
    auto listen = localservice::TCPListen("localhost:0");
    port = listen.port;
    if (!handler) {
      handler = [](const client::VerifyRequest& r) {
        if (r.bodyError) return client::VerifyAnswer{400, r.bodyError.text() + "\n"};
        return client::VerifyAnswer{200, r.target + "|" + r.host + "|" + r.body};
      };
    }
    server = std::make_unique<client::VerifyServer>(listen.listener->Release(), handler, limits);
    served = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  ~Running() { server->Shutdown(1s); }
  int port = 0;
  std::unique_ptr<client::VerifyServer> server;
  std::future<platform::Error> served;
};

TEST(VerifyServer, AnswersWhatTheHandlerSaysOnKeptAliveConnections) {
  Running running;
  int fd = Connect(running.port);
  Send(fd, Post("/.vesk.ostrel/t", "first", "") + Post("/x?y", "second"));
  std::string answer = ReadAll(fd);
  ::close(fd);
  auto first = answer.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(first, std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\n/.vesk.ostrel/t|127.0.0.1:9|first"), std::string::npos) << answer;
  EXPECT_NE(answer.find("/x?y|127.0.0.1:9|second"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << answer;

  EXPECT_FALSE(running.server->Shutdown(1s));
  EXPECT_EQ(running.served.get().text(), client::kServerClosed);
  EXPECT_EQ(Connect(running.port), -1) << "the listener is closed";
}

TEST(VerifyServer, UnreadableBodiesAreReadErrors) {
  client::ServerLimits limits;
  limits.bodyCap = 64;
  Running running(limits);
  struct Case {
    const char* name;
    std::string sent;
    bool halfClose;
    std::string answer;
  };
  const std::string big(200, 'x');
  const Case cases[] = {
      {"announced length over the cap", Post("/p", big), false, "http: request body too large\n"},
      {"chunks over the cap",
       "POST /p HTTP/1.1\r\nHost: h:1\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n" + big + "\r\n0\r\n\r\n", false,
       "http: request body too large\n"},
      {"cut short", "POST /p HTTP/1.1\r\nHost: h:1\r\nContent-Length: 10\r\n\r\nabc", true, "partial message\n"},
  };
  for (const auto& c : cases) {
    int fd = Connect(running.port);
    Send(fd, c.sent);
    if (c.halfClose) ::shutdown(fd, SHUT_WR);
    std::string answer = ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.name << ": " << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + c.answer), std::string::npos) << c.name << ": " << answer;
  }
}

TEST(VerifyServer, SlowClientsAreCutAtTheTimeOuts) {
  client::ServerLimits limits;
  limits.headerTimeout = 200ms;
  limits.bodyTimeout = 200ms;
  Running running(limits);
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"header never ends", "POST /p HTTP/1.1\r\nHost: h:1\r\n"},
      {"body never comes", "POST /p HTTP/1.1\r\nHost: h:1\r\nContent-Length: 10\r\n\r\nabc"},
      {"idle connection", ""},
  };
  for (const auto& c : cases) {
    int fd = Connect(running.port);
    Send(fd, c.sent);
    auto start = platform::Clock::now();
    std::string answer = ReadAll(fd, 3s);
    auto took = platform::Clock::now() - start;
    ::close(fd);
    EXPECT_LT(took, 2s) << c.name << ": the connection is closed at the time-out";
    EXPECT_EQ(answer, "") << c.name;
  }
}

TEST(VerifyServer, ShutdownWaitsForARequestInProgressOnlyUntilItsDeadline) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  auto slow = [&](const client::VerifyRequest&) {
    ++entered;
    auto end = platform::Clock::now() + 3s;
    while (!release && platform::Clock::now() < end) std::this_thread::sleep_for(5ms);
    return client::VerifyAnswer{200, "done"};
  };

  {
    // The request ends before the deadline: its answer goes out and Shutdown reports no error.
    Running running({}, slow);
    int idle = Connect(running.port);
    int fd = Connect(running.port);
    Send(fd, Post("/p", "x"));
    while (entered == 0) std::this_thread::sleep_for(1ms);
    std::thread releaser([&] {
      std::this_thread::sleep_for(100ms);
      release = true;
    });
    EXPECT_FALSE(running.server->Shutdown(2s));
    releaser.join();
    EXPECT_NE(ReadAll(fd).find("\r\n\r\ndone"), std::string::npos);
    EXPECT_EQ(ReadAll(idle, 1s), "") << "an idle connection is closed at once";
    ::close(fd);
    ::close(idle);
  }
  {
    // The request outlives the deadline: Shutdown returns soon after it with the error.
    release = false;
    entered = 0;
    client::ServerLimits limits;
    Running running(limits, [&](const client::VerifyRequest& r) {
      ++entered;
      return client::VerifyAnswer{200, r.body};
    });
    int fd = Connect(running.port);
    Send(fd, "POST /p HTTP/1.1\r\nHost: h:1\r\nContent-Length: 10\r\n\r\nabc");  // body in progress
    std::this_thread::sleep_for(50ms);
    auto start = platform::Clock::now();
    auto error = running.server->Shutdown(200ms);
    auto took = platform::Clock::now() - start;
    EXPECT_EQ(error.text(), platform::kDeadlineExceeded);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(entered, 0);
    ::close(fd);
  }
}

TEST(VerifyServer, ShutdownBeforeServeEndsIt) {
  auto listen = localservice::TCPListen("localhost:0");
  client::VerifyServer server(listen.listener->Release(), [](const client::VerifyRequest&) {
    return client::VerifyAnswer{};
  });
  EXPECT_FALSE(server.Shutdown(1s));
  EXPECT_EQ(server.Serve().text(), client::kServerClosed);
  EXPECT_EQ(Connect(listen.port), -1);
}

}  // namespace
