/*
 * Drives the verification handler through a real HTTP server on a loopback port, with raw request
 * bytes so that paths, lengths and half-sent requests are under the test's control. Listening owns
 * the server and the thread that runs it, Request builds well-formed requests and Exchange sends
 * bytes and collects the answer. Besides the answer, the tests check what the process prints,
 * because an accepted verification also reports the host on standard output.
 */
#include "client/verify_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "../loopback_connect.hpp"
#include "capture.hpp"
#include "localservice/localservice.hpp"

namespace {

using namespace std::chrono_literals;

// Sends the bytes and reads until the server closes or `limit` passes.
std::string Exchange(int port, const std::string& bytes, platform::Duration limit = 3s) {
  int fd = ConnectLoopback(port);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string data;
  // The deadline is tested between polls of 10 ms, so a silent server holds the caller only
  // slightly longer than the limit.
  auto end = platform::Clock::now() + limit;
  char buffer[4096];
  while (platform::Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the server closed and a negative value means an error; either way the bytes
    // gathered so far are returned.
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Connection: close makes the server end the connection after its answer, so Exchange returns at
// once instead of waiting out its limit. The fixed Host value is the one that the printed reports
// are expected to show.
std::string Request(const std::string& method, const std::string& target, const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: 203.0.113.5:4000\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The verification listener as the client runs it, on a loopback port.
class Listening {
 public:
  explicit Listening(platform::http::ServerOptions options = client::VerifyServerOptions())
      : expected(client::ExpectedAnswer("tokenTOKEN", "c")),
        server(client::VerifyHandler(std::make_shared<const client::Verifier>("tokenTOKEN", expected)), options) {
    // Port 0 lets the system pick a free port, and the port reported back is the one clients
    // connect to.
    auto listen = localservice::TCPListen("localhost:0");
    port = listen.port;
    listener = platform::http::Listener::Make(std::move(listen.listener));
    // Serve blocks until shutdown, so it gets a thread of its own and the constructor can return.
    served = std::async(std::launch::async, [this] { return server.Serve(listener); });
  }
  // Shutdown has to come before the members are destroyed: the future from std::async waits in its
  // destructor until Serve has returned.
  ~Listening() { server.Shutdown(1s); }

  // Declared before the server because the server's initializer reads it.
  std::string expected;
  platform::http::Server server;
  std::shared_ptr<platform::http::Listener> listener;
  int port = 0;
  std::future<platform::Error> served;
};

TEST(VerifyListener, AnswersOverHTTP) {
  Listening listening;
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body;
    bool verified;
  };
  const std::string& right = listening.expected;
  // %74 is an escaped "t", so the second row reaches the same path once decoded, and its PUT and
  // query make no difference. The last row sends 5000 bytes against a cap of 4096. An empty body
  // column means that the body is not compared.
  const Case cases[] = {
      {"expected body", Request("POST", "/.vesk.ostrel/tokenTOKEN", right), "HTTP/1.1 200 OK", "", true},
      {"any method, query, escapes", Request("PUT", "/.vesk.ostrel/%74okenTOKEN?probe=1", right), "HTTP/1.1 200 OK", "",
       true},
      {"wrong body", Request("POST", "/.vesk.ostrel/tokenTOKEN", "x" + right), "HTTP/1.1 400 Bad Request",
       "Token mismatch\n", false},
      {"empty body", Request("POST", "/.vesk.ostrel/tokenTOKEN", ""), "HTTP/1.1 400 Bad Request", "Token mismatch\n", false},
      {"other path", Request("POST", "/.vesk.ostrel/other", right), "HTTP/1.1 404 Not Found", "404 page not found\n", false},
      {"body over the cap", Request("POST", "/.vesk.ostrel/tokenTOKEN", std::string(5000, 'x')),
       "HTTP/1.1 413 Request Entity Too Large", "", false},
  };
  for (const auto& c : cases) {
    // Capturing starts before the request goes out, so a report printed early is still caught.
    StdoutCapture capture;
    std::string answer = Exchange(listening.port, c.request);
    // The verified-host report runs as a task: wait for it where one is due, and give one
    // that must not come a moment to show itself.
    if (c.verified) {
      capture.WaitFor("[IP]", 10s);
    } else {
      std::this_thread::sleep_for(20ms);
    }
    std::string out = capture.Finish();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << c.name << ": " << answer;
    if (!c.body.empty()) {
      // The offset of 4 steps over the blank line that ends the headers.
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << c.name;
    }
    EXPECT_EQ(out, c.verified ? "[VERIFY] 203.0.113.5:4000\n[IP]IPv4|203.0.113.5|Verified public address.|1|verified\n" : "")
        << c.name;
  }
}

TEST(VerifyListener, SlowClientsAreCutAtTheReadTimeOut) {
  auto options = client::VerifyServerOptions();
  EXPECT_EQ(options.read_timeout, std::chrono::seconds(10));
  EXPECT_EQ(options.max_body_bytes, 4096u);
  // The defaults are checked first, then shortened, so that the test takes fractions of a second
  // rather than ten seconds a request.
  options.read_timeout = 200ms;
  options.idle_timeout = 200ms;
  Listening listening(options);
  // The first request stops inside its headers, with no blank line. The second promises 44 body
  // bytes, the length of a right answer, and sends 2.
  for (std::string sent : {std::string("POST /.vesk.ostrel/tokenTOKEN HTTP/1.1\r\nHost: h:1\r\n"),
                           std::string("POST /.vesk.ostrel/tokenTOKEN HTTP/1.1\r\nHost: h:1\r\nContent-Length: 44\r\n\r\nab")}) {
    StdoutCapture capture;
    auto start = platform::Clock::now();
    std::string answer = Exchange(listening.port, sent);
    // Exchange would give up by itself after 3 s, so returning within 2 s shows that the server
    // closed the connection.
    EXPECT_LT(platform::Clock::now() - start, 2s) << sent;
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_EQ(capture.Finish(), "");
  }
}

}  // namespace
