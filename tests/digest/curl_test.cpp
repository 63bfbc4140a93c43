// Digest authentication and the request log with a real client: a minimal loopback server
// (one request per connection) runs each request through the request log and the Digest
// handler, the way the router's middlewares will, and curl talks to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "../middleware/log_lines.hpp"
#include "digest/digest.hpp"
#include "digest_fixture.hpp"
#include "middleware/request_log.hpp"

namespace {

struct Request {
  std::string method, target, proto, remote;
  std::map<std::string, std::string> headers;  // lower-case names
  // Names have to be asked for in lower case, the way Answer stores them. A missing header reads
  // as empty text, which the Digest handler takes as a request without credentials.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Accepts and answers connections one after another on a single thread, so the handler does not
// run concurrently with itself. The constructor returns with the port already listening, and the
// destructor stops the thread before the object goes away.
class TinyServer {
 public:
  explicit TinyServer(std::function<Response(const Request&)> handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero so that the kernel picks a free one; getsockname then reads it back
    // into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      // Leaves the thread unstarted, which is why the destructor asks whether it can be joined.
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the handler, the listening socket and the port are all in place.
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the socket down makes the blocked accept4 fail, which ends Serve. The descriptor is
  // closed only after the join, because its number could otherwise be given to another file while
  // the thread still uses it.
  ~TinyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int connection = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      // A failing accept is the signal to stop, and the destructor brings it about.
      if (connection < 0) return;
      char ip[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      // The remote address is written as ip:port, the form that the log records are checked for.
      Answer(connection, std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)));
      ::close(connection);
    }
  }

  // Reads one request head, passes it to the handler and writes the response. A request body is
  // not read, which is enough for the requests curl sends here.
  void Answer(int connection, const std::string& remote) {
    std::string head;
    char buffer[4096];
    // The end of the headers may arrive split over several reads, so the search runs on everything
    // gathered so far. The size limit keeps a client that sends no blank line from growing the
    // buffer without end.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::read(connection, buffer, sizeof buffer);
      // The client closed or the read failed before the head was complete, so there is nothing to
      // answer.
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    Request request;
    request.remote = remote;
    std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    // Extraction stops at white space, and since that includes the carriage return, proto ends up
    // without it.
    std::istringstream(line) >> request.method >> request.target >> request.proto;
    while (std::getline(lines, line)) {
      // getline splits at the line feed and leaves the carriage return on the line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The cast to unsigned char matters because tolower is undefined for negative values, which
      // a plain char can hold.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    Response response = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      (response.status == 200 ? "OK" : response.status == 401 ? "Unauthorized" : "Error") + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    // The exact length tells curl where the body ends, and Connection: close stops it from sending
    // its second request over this connection.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += response.body;
    // One write may take just a part of the data, so the loop goes on from what has been sent.
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = ::write(connection, out.data() + sent, out.size() - sent);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  std::function<Response(const Request&)> handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

const char kContent[] = "secret content\n";

// The request log around the Digest check around a handler that serves kContent.
class Site {
 public:
  Site() {
    // The realm is part of the stored digest and Lookup compares it too, so the store and the
    // handler must both use "site".
    users_->Add("alice", "secret");
    handler_ = digest::NewDigestHandler("site", nullptr, nullptr, users_);
  }

  // Runs on the server's thread. The Digest check happens inside the logger's callback, so that
  // status and size are known to the recorder by the time the record is written.
  Response Serve(const Request& request) {
    middleware::RequestFacts facts;
    facts.method = request.method;
    facts.target = request.target;
    facts.host = request.Header("host");
    facts.proto = request.proto;
    facts.remote_address = request.remote;
    facts.user_agent = request.Header("user-agent");
    {
      // The test thread reads this list while the server thread may be adding to it. The block
      // releases the lock before the request is handled.
      std::lock_guard lock(mutex_);
      authorizations_.push_back(request.Header("authorization"));
    }
    middleware::ResponseRecorder recorder;
    Response response;
    logger_.Handle(facts, recorder, [&](middleware::LogEntry&) {
      digest::Decision decision = handler_->Handle(request.method, request.target, request.Header("authorization"));
      if (decision.pass) {
        response.body = kContent;
      } else {
        // A refusal is passed on as it stands, including the challenge header that curl needs for
        // its second request.
        response = {decision.status, decision.headers, decision.body};
      }
      // The response is sent later by TinyServer and does not pass through the recorder, so status
      // and size have to be reported by hand.
      recorder.WriteHeader(response.status);
      recorder.AddBytes(static_cast<std::int64_t>(response.body.size()));
    });
    return response;
  }

  std::vector<std::string> Authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

  // Decodes every captured log line back into a record, in the order of logging. A line that
  // cannot be decoded fails the test but still adds an entry, so the count stays that of the
  // lines.
  std::vector<::protobuf::LogEntry> Records() {
    std::vector<::protobuf::LogEntry> records;
    for (const auto& line : capture_->Lines()) {
      ::protobuf::LogEntry entry;
      EXPECT_TRUE(logtest::DecodePayload(line, &entry));
      records.push_back(entry);
    }
    return records;
  }

 private:
  std::shared_ptr<digesttest::Users> users_ = std::make_shared<digesttest::Users>("site");
  std::shared_ptr<digest::Digest> handler_;
  std::shared_ptr<logtest::CapturingLogger> capture_ = std::make_shared<logtest::CapturingLogger>();
  std::mutex mutex_;
  std::vector<std::string> authorizations_;
  // The initializer reads capture_, which therefore has to be declared above it.
  middleware::RequestLogger logger_{std::make_shared<middleware::DefaultLogFormatter>(capture_)};
};

// The shell returns a non-zero status when the program cannot be found, so one check covers both a
// missing and a failing curl.
bool HaveCurl() { return std::system("curl --version >/dev/null 2>&1") == 0; }

// Runs curl (never through a proxy) and returns its standard output.
std::string Curl(const std::string& arguments) {
  // The command goes through a shell, so callers quote the URL, whose "?" could otherwise be taken
  // as a file pattern. The time limit keeps a stuck server from hanging the test, and -sS hides
  // the progress meter but keeps the error messages.
  std::string command = "curl -sS --noproxy '*' --max-time 10 " + arguments;
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class DigestWithCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body.
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed (scripts/bootstrap installs it)";
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/private/file.txt?x=1"; }

  Site site_;
  // Declared after site_, so it is destroyed first and joins its thread while the Site that the
  // thread calls still exists.
  TinyServer server_{[this](const Request& r) { return site_.Serve(r); }};
};

TEST_F(DigestWithCurl, RightCredentialsGetTheContent) {
  std::string out = Curl("--digest -u alice:secret -w '%{http_code}' '" + Url() + "'");
  EXPECT_EQ(out, std::string(kContent) + "200");

  // curl answered with the session algorithm and qop auth.
  auto authorizations = site_.Authorizations();
  ASSERT_EQ(authorizations.size(), 2u);
  EXPECT_EQ(authorizations[0], "");
  EXPECT_NE(authorizations[1].find("algorithm=MD5-sess"), std::string::npos) << authorizations[1];
  // The comma is part of the check: qop=auth-int would not match.
  EXPECT_NE(authorizations[1].find("qop=auth,"), std::string::npos) << authorizations[1];

  // curl asks without credentials first, then answers the challenge: two records.
  auto records = site_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].status(), 401);
  // The challenge body has 23 bytes, the content 15.
  EXPECT_EQ(records[0].bytes(), static_cast<std::int64_t>(std::strlen("Authorization required\n")));
  EXPECT_EQ(records[1].status(), 200);
  EXPECT_EQ(records[1].bytes(), static_cast<std::int64_t>(std::strlen(kContent)));
  for (const auto& r : records) {
    EXPECT_EQ(r.path(), "/private/file.txt?x=1");
    EXPECT_EQ(r.method(), ::protobuf::LogEntry::GET);
    EXPECT_EQ(r.proto(), "HTTP/1.1");
    EXPECT_EQ(r.host(), "127.0.0.1:" + std::to_string(server_.Port()));
    EXPECT_EQ(r.user_agent().rfind("curl/", 0), 0u) << r.user_agent();
    EXPECT_EQ(r.remote_address().rfind("127.0.0.1:", 0), 0u) << r.remote_address();
    EXPECT_GT(r.elapsed(), 0);
  }
}

TEST_F(DigestWithCurl, WrongCredentialsGetTheChallenge) {
  // Headers go to standard output and the body is thrown away, so the text holds the header blocks
  // of both responses followed by the status of the last one.
  std::string out = Curl("--digest -u alice:wrong -D - -o /dev/null -w 'status=%{http_code}' '" + Url() + "'");
  EXPECT_NE(out.find("status=401"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("WWW-Authenticate: ([^\r\n]*)\r\n"))) << out;
  // The nonce differs from run to run, so its shape alone is checked: 16 lower-case hexadecimal
  // digits.
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex("Digest realm=\"site\", algorithm=\"MD5-sess\", "
                                                      "qop=\"auth,auth-int\", nonce=\"[0-9a-f]{16}\"")))
      << m[1].str();
  auto records = site_.Records();
  // The second challenge carries no stale flag, which tells curl that the credentials were wrong,
  // and it does not ask a third time.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].status(), 401);
}

TEST_F(DigestWithCurl, PatchIsLoggedAsPath) {
  Curl("--digest -u alice:secret -X PATCH -o /dev/null '" + Url() + "'");
  auto records = site_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].status(), 200);  // the method is part of the digest, and it matched
  // A PATCH request is expected under the enum value PATH, so whoever searches the records has to
  // look for that name.
  EXPECT_EQ(records[1].method(), ::protobuf::LogEntry::PATH);
}

}  // namespace
