/*
 * Sends JSON with PostJSON to a small server on the loopback address and checks both the request
 * that arrived and the reply that came back. Failures are told apart by where they happen: without
 * a usable answer the call returns an error, while a body that fails after the status has arrived
 * is reported in the reply's readError. Time-outs, refused addresses and redirects are covered
 * too.
 */
#include "client/post.hpp"

#include <gtest/gtest.h>

#include "loopback_http.hpp"

namespace {

using namespace std::chrono_literals;

// The head is passed without its last line end; the four bytes added here close that line and add
// the blank line before the body.
std::string Answer(const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body; }

TEST(PostJSON, SendsJSONAndReadsTheReply) {
  LoopbackHTTP server([](const std::string&) {
    // The body is nine bytes with its spaces and line end, and is expected back untrimmed. Status
    // 403 is a reply like any other, not an error.
    return Answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: close", "  no.  \r\n");
  });
  client::Reply reply;
  auto error = client::PostJSON(server.URL("/api/domain"), R"({"token":"t"})", 5s, 1024, &reply);
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "  no.  \r\n");
  EXPECT_FALSE(reply.readError);
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests()[0];
  EXPECT_EQ(request.rfind("POST /api/domain HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  // With an Expect header the client could wait for the server's go-ahead before sending the body,
  // which this server's answer does not give.
  EXPECT_EQ(request.find("Expect:"), std::string::npos) << request;
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), R"({"token":"t"})");
}

TEST(PostJSON, ABodyThatFailsPartWayKeepsStatusAndWhatWasRead) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t cap;
    std::string body;
    std::string readError;
  };
  // A body cut short keeps the five bytes that came. One over the cap, 40 bytes against 16, is
  // dropped entirely, so a caller never takes its beginning for the whole.
  const Case cases[] = {
      {"cut short", Answer("HTTP/1.1 200 OK\r\nContent-Length: 100", "{\"dom"), 1024, "{\"dom", "transfer closed"},
      {"over the cap", Answer("HTTP/1.1 200 OK\r\nContent-Length: 40", std::string(40, 'x')), 16, "",
       "reply larger than 16 bytes"},
  };
  for (const auto& c : cases) {
    LoopbackHTTP server([&](const std::string&) { return c.answer; });
    client::Reply reply;
    auto error = client::PostJSON(server.URL("/"), "{}", 5s, c.cap, &reply);
    ASSERT_FALSE(error) << c.name << ": " << error.text();
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    // Looks for a part of the message, so other words around it do not matter.
    EXPECT_NE(reply.readError.text().find(c.readError), std::string::npos) << c.name << ": " << reply.readError.text();
  }
}

TEST(PostJSON, EndsAtTheOverallTimeOut) {
  LoopbackHTTP server([](const std::string&) { return std::string(); });
  server.SetMode(LoopbackHTTP::Mode::kHang);
  client::Reply reply;
  auto start = std::chrono::steady_clock::now();
  auto error = client::PostJSON(server.URL("/api/domain"), "{}", 300ms, 1024, &reply);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error.text().rfind("Post \"" + server.URL("/api/domain") + "\": ", 0), 0u) << error.text();
  // Leaving out the first letter accepts both "Timed out" and "timed out".
  EXPECT_NE(error.text().find("imed out"), std::string::npos) << error.text();
  // Ten times the time-out leaves room for a slow machine and still catches a call that hangs.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(reply.status, 0);
}

TEST(PostJSON, RefusesWhatItCannotSend) {
  client::Reply reply;
  EXPECT_EQ(client::PostJSON("ftp://127.0.0.1/x", "{}", 1s, 1024, &reply).text(),
            "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(client::PostJSON("/api/domain", "{}", 1s, 1024, &reply).text(),
            "Post \"/api/domain\": unsupported protocol scheme \"\"");
  // The server gives its port and is destroyed at the end of the block, so the number was just in
  // use but nothing should be listening there when the client connects.
  int port;
  {
    LoopbackHTTP closed([](const std::string&) { return std::string(); });
    port = closed.Port();
  }
  auto error = client::PostJSON("http://127.0.0.1:" + std::to_string(port) + "/", "{}", 2s, 1024, &reply);
  EXPECT_NE(error.text().find("onnect"), std::string::npos) << error.text();
}

// Status 307 obliges the client to repeat the same method and body, whereas after a 302 many
// clients switch to GET and lose the JSON.
TEST(PostJSON, FollowsARedirectThatKeepsTheBody) {
  LoopbackHTTP server([](const std::string& request) {
    // The space after /old ends the path in the request line, so a longer path with the same
    // beginning does not match and the second request gets the final answer.
    if (request.rfind("POST /old ", 0) == 0) return Answer("HTTP/1.1 307 Temporary Redirect\r\nLocation: /new\r\nContent-Length: 0", "");
    return Answer("HTTP/1.1 200 OK\r\nContent-Length: 2", "ok");
  });
  client::Reply reply;
  ASSERT_FALSE(client::PostJSON(server.URL("/old"), R"({"a":1})", 5s, 1024, &reply));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].rfind("POST /new ", 0), 0u);
  EXPECT_EQ(server.Requests()[1].substr(server.Requests()[1].find("\r\n\r\n") + 4), R"({"a":1})");
}

}  // namespace
