// The domain client as a program, inside the network lab: the real binary against a scripted
// domain service over HTTPS (with a test CA made here) and the lab's router.
// Run by tests/lab/run.sh client_fake_router | client_miniupnpd | client_no_router.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "process.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

#define IN_LAB(place)                            \
  if (Env("OSTREL_LAB_ROUTER") != place) GTEST_SKIP() \
      << "runs inside the network lab with router '" place "': tests/lab/run.sh client_<router> <build>";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A test CA and two server certificates signed by it: one for the service's addresses, one
// for a name that no test uses.
struct Certificates {
  std::string dir, ca, cert, key, wrongCert, wrongKey;

  static const Certificates& Get() {
    static Certificates* made = [] {
      auto* c = new Certificates;
      char pattern[] = "/tmp/ostrel-client-test.XXXXXX";
      c->dir = ::mkdtemp(pattern);
      const std::string d = c->dir;
      c->ca = d + "/ca.pem";
      c->cert = d + "/server.pem";
      c->key = d + "/server.key";
      c->wrongCert = d + "/wrong.pem";
      c->wrongKey = d + "/wrong.key";
      const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
      bool ok = Shell("cd " + d + " && openssl req -x509" + ec +
                      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Ostrel Test CA'"
                      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null");
      const std::pair<std::string, std::string> servers[] = {{"server", "IP:127.0.0.1,IP:11.22.33.44"},
                                                              {"wrong", "DNS:elsewhere.invalid"}};
      for (const auto& [name, san] : servers) {
        ok = ok && Shell("cd " + d + " && printf 'subjectAltName=" + san + "\\nextendedKeyUsage=serverAuth\\n' > " +
                         name + ".ext && openssl req" + ec + " -keyout " + name + ".key -out " + name +
                         ".csr -subj '/CN=domain service' 2>/dev/null && openssl x509 -req -in " + name +
                         ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + name + ".ext -out " +
                         name + ".pem 2>/dev/null");
      }
      if (!ok) c->dir.clear();
      return c;
    }();
    return *made;
  }
};

// The scripted domain service (fake_domain.py): in this namespace on loopback, or in the
// namespace that OSTREL_DOMAIN_NS names on OSTREL_DOMAIN_IP.
class FakeDomain {
 public:
  explicit FakeDomain(const std::string& mode, bool wrongName = false)
      : record_(Certificates::Get().dir + "/record-" + mode + std::to_string(++count_)) {
    const auto& certs = Certificates::Get();
    std::string bind = "127.0.0.1";
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (!Env("OSTREL_DOMAIN_NS").empty()) {
      argv = {"/usr/bin/env", "ip", "netns", "exec", Env("OSTREL_DOMAIN_NS"), "env"};
      bind = Env("OSTREL_DOMAIN_IP");
    }
    const std::vector<std::string> rest = {"python3", Env("OSTREL_SOURCE_DIR") + "/tests/client/fake_domain.py",
                                           "--mode", mode,
                                           "--cert", wrongName ? certs.wrongCert : certs.cert,
                                           "--key", wrongName ? certs.wrongKey : certs.key,
                                           "--bind", bind,
                                           "--allow", "127.0.0.0/8,192.168.77.0/24,11.22.33.0/24",
                                           "--record", record_};
    argv.insert(argv.end(), rest.begin(), rest.end());
    service_ = std::make_unique<proc::Running>(argv, proc::Environment({}));
    std::string line = service_->FirstLine(30000ms);  // a deadline: a busy machine starts Python slowly
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
    url_ = "https://" + bind + ":" + std::to_string(port_) + "/api";
  }
  int Port() const { return port_; }
  const std::string& URL() const { return url_; }

  std::vector<json::object> Events(const std::string& kind) const {
    std::vector<json::object> events;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      json::object event = json::parse(line).as_object();
      if (event["event"].as_string() == kind) events.push_back(event);
    }
    return events;
  }

 private:
  static inline int count_ = 0;
  std::string record_;
  std::unique_ptr<proc::Running> service_;
  int port_ = 0;
  std::string url_;
};

// Runs the client with the test CA as its trust roots and the lab's outbound host.
proc::Result Client(const std::vector<std::string>& args, std::chrono::seconds limit = 40s) {
  std::vector<std::string> argv = {Env("OSTREL_BUILD_DIR") + "/bin/vesk.ostrel.client"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = proc::Environment({{"SSL_CERT_FILE", Certificates::Get().ca},
                                {"SSL_CERT_DIR", ""},
                                {"OSTREL_OUTBOUND_HOST", Env("OSTREL_LAB_OUTBOUND_HOST")},
                                {"https_proxy", ""},
                                {"HTTPS_PROXY", ""},
                                {"http_proxy", ""},
                                {"all_proxy", ""},
                                {"ALL_PROXY", ""}});
  return proc::Run(argv, env, limit);
}

// The lines of one run, sorted into the request's own sequence and the lines that tasks
// beside it print in no fixed order.
struct Output {
  std::vector<std::string> sequence;  // the request's lines in order
  std::vector<std::string> router;    // "[IP]" lines of router addresses
  std::multiset<std::string> verify;  // "[VERIFY]" lines and the "[IP]" lines of verified hosts
};

Output Sort(const std::string& out) {
  Output sorted;
  bool started = false;  // past the first "[STATUS]": later "[IP]" lines report verified hosts
  for (const auto& line : Lines(out)) {
    if (line.rfind("[IP]", 0) == 0 && line.find("Provided by local Network Address Translation") != std::string::npos) {
      sorted.router.push_back(line);
    } else if (line.rfind("[VERIFY] ", 0) == 0 || (started && line.rfind("[IP]", 0) == 0)) {
      sorted.verify.insert(line);
    } else {
      if (line.rfind("[STATUS]", 0) == 0) started = true;
      sorted.sequence.push_back(line);
    }
  }
  return sorted;
}

// Every verification request prints "[VERIFY]" before it is answered; the verified host's
// "[IP]" line comes from a task beside it, and tasks end with the process, so on a busy
// machine that line may not have come out when the run ends. With `only`, nothing else was
// verified.
void ExpectVerified(const Output& out, const std::string& host, const std::string& ipLine, const std::string& log,
                    bool only = true) {
  EXPECT_EQ(out.verify.count("[VERIFY] " + host), 1u) << log;
  EXPECT_LE(out.verify.count(ipLine), 1u) << log;
  if (only) { EXPECT_EQ(out.verify.size(), 1u + out.verify.count(ipLine)) << log; }
}

const std::string kLocal = "[IP]IPv4|192.168.77.10|Private address and not publicly accessible.|0|private";
const std::string kRouter =
    "[IP]IPv4|11.22.33.1|Unverified potentially accessible address. Provided by local Network Address Translation "
    "(NAT) or Universal Plug and Play (UPnP) device.|0|unverified";

std::vector<std::string> Granted(const std::string& domain, const std::vector<std::string>& verified,
                                 const std::string& message = "Welcome") {
  std::vector<std::string> lines = {kLocal, "[STATUS] Verifying remote access",
                                    "[STATUS] Verifying and requesting domain\u2026", "[MSG] " + message,
                                    "[DOMAIN] " + domain, "[EXPIRES]1893456000"};
  for (const auto& address : verified) lines.push_back("[VERIFIED] " + address);
  lines.push_back("[STATUS]");
  return lines;
}

// The one logged error: a date and time, then the text.
void ExpectLoggedError(const proc::Result& run, const std::string& start) {
  auto lines = Lines(run.err);
  ASSERT_FALSE(lines.empty()) << "nothing logged";
  const std::string& last = lines.back();
  EXPECT_TRUE(std::regex_search(last, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << last;
  EXPECT_EQ(last.substr(std::min<std::size_t>(20, last.size())).rfind(start, 0), 0u) << last;
}

// --- the lab's router ---------------------------------------------------------------------

std::string HTTPGet(const std::string& host, int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  std::string data;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  auto body = data.find("\r\n\r\n");
  return body == std::string::npos ? "" : data.substr(body + 4);
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// What the fake router was asked since its last reset: ports mapped and ports closed, over
// UPnP and NAT-PMP, and whether anything searched for it at all.
struct RouterRecord {
  std::multiset<int> upnpAdded, upnpDeleted, pmpAdded, pmpDeleted;
  int searches = 0;
};

RouterRecord FakeRouterRecord() {
  RouterRecord record;
  std::istringstream in(HTTPGet(Env("OSTREL_LAB_GATEWAY"), 5000, "/lab/requests"));
  std::regex internal("<NewInternalPort>(\\d+)</NewInternalPort>"), external("<NewExternalPort>(\\d+)</NewExternalPort>");
  for (std::string line; std::getline(in, line);) {
    std::string kind = line.substr(0, line.find(' '));
    std::string bytes = Unhex(line.substr(line.find(' ') + 1));
    std::smatch m;
    if (kind == "ssdp") ++record.searches;
    if (kind == "http" && bytes.find("#AddPortMapping") != std::string::npos && std::regex_search(bytes, m, internal)) {
      record.upnpAdded.insert(std::stoi(m[1]));
    }
    if (kind == "http" && bytes.find("#DeletePortMapping") != std::string::npos && std::regex_search(bytes, m, external)) {
      record.upnpDeleted.insert(std::stoi(m[1]));
    }
    if (kind == "pmp") {
      ++record.searches;
      if (bytes.size() == 12 && bytes[1] == 2) {
        int port = (static_cast<unsigned char>(bytes[4]) << 8) | static_cast<unsigned char>(bytes[5]);
        bool lifetime = bytes[8] != 0 || bytes[9] != 0 || bytes[10] != 0 || bytes[11] != 0;
        (lifetime ? record.pmpAdded : record.pmpDeleted).insert(port);
      }
    }
  }
  return record;
}

void ResetFakeRouter() { HTTPGet(Env("OSTREL_LAB_GATEWAY"), 5000, "/lab/reset"); }

// The port was mapped on the fake router over both protocols and closed again over both.
void ExpectMappedAndClosed(int port) {
  RouterRecord record = FakeRouterRecord();
  // Each router device that got the mapping closed it again. (The fake router is a NAT-PMP
  // gateway and two UPnP connection services; a short run may end before all are found.)
  EXPECT_GE(record.upnpAdded.count(port) + record.pmpAdded.count(port), 1u) << "port " << port;
  EXPECT_EQ(record.upnpDeleted.count(port), record.upnpAdded.count(port)) << "port " << port;
  EXPECT_EQ(record.pmpDeleted.count(port), record.pmpAdded.count(port)) << "port " << port;
}

// The verification port of the last run: the one port the router was asked to map.
int MappedPort() {
  RouterRecord record = FakeRouterRecord();
  if (!record.upnpAdded.empty()) return *record.upnpAdded.begin();
  return record.pmpAdded.empty() ? 0 : *record.pmpAdded.begin();
}

class FakeRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    IN_LAB("fake");
    ASSERT_FALSE(Certificates::Get().dir.empty()) << "openssl could not make the test certificates";
    ResetFakeRouter();
  }
};

TEST_F(FakeRouter, GrantVerifiesTheOfferedAddressesAndClosesThePort) {
  FakeDomain service("probe");
  ASSERT_NE(service.Port(), 0);
  proc::Result run = Client({"-customer", "cust-7", "-url", service.URL()});
  EXPECT_EQ(run.status, 0) << run.err;
  int port = MappedPort();
  ASSERT_NE(port, 0) << run.out;
  const std::string lan = "192.168.77.10:" + std::to_string(port);
  const std::string wan = "11.22.33.1:" + std::to_string(port);

  Output out = Sort(run.out);
  EXPECT_EQ(out.sequence, Granted("c-cust-7.ostrel.test", {lan})) << run.out;
  ExpectVerified(out, lan, kLocal, run.out);
  EXPECT_FALSE(out.router.empty()) << run.out;
  for (const auto& line : out.router) EXPECT_EQ(line, kRouter);

  // The request: field order, the router's address first, no tls key.
  auto requests = service.Events("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"].as_string(), "/api/domain");
  EXPECT_EQ(requests[0]["content_type"].as_string(), "application/json");
  std::string body(requests[0]["body"].as_string());
  std::smatch token;
  ASSERT_TRUE(std::regex_search(body, token, std::regex("\"token\":\"([a-zA-Z]{10})\""))) << body;
  EXPECT_EQ(body, R"({"addresses":[")" + wan + R"(",")" + lan + R"("],"token":")" + token[1].str() +
                      R"(","customer":"cust-7"})");

  // The verifications: only the expected body on the token's path is accepted.
  std::vector<std::tuple<std::string, std::int64_t, std::string>> seen;
  for (auto& v : service.Events("verify")) {
    if (v["address"].as_string() != lan) continue;
    seen.emplace_back(std::string(v["path"].as_string()) == "/.vesk.ostrel/" + token[1].str() ? "token path" : "other path",
                      v["status"].as_int64(), std::string(v["body"].as_string()));
  }
  using Seen = std::tuple<std::string, std::int64_t, std::string>;
  EXPECT_EQ(seen, (std::vector<Seen>{{"token path", 400, "Token mismatch\n"},
                                     {"other path", 404, "404 page not found\n"},
                                     {"token path", 400, "Token mismatch\n"},
                                     {"token path", 200, ""}}));
  ExpectMappedAndClosed(port);
}

TEST_F(FakeRouter, EveryAnswerOfTheServiceEndsAsSpecifiedAndClosesThePort) {
  struct Case {
    const char* mode;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> tail;  // the last lines of the request's sequence
    std::string logged;             // the start of the logged error
  };
  const std::string asking = "[STATUS] Verifying and requesting domain\u2026";
  const Case cases[] = {
      {"deny", {"-customer", "c"}, 0, {asking, "[STATUS] 403 Customer not allowed"}, ""},
      {"denyempty", {"-customer", "c"}, 0, {asking, "[STATUS] 403 "}, ""},
      {"mixedcase", {"--customer=c", "--tls=-"}, 0, {"[MSG] Welcome", "[DOMAIN] c-c.ostrel.test", "[EXPIRES]1893456000"}, ""},
      {"hostile", {"-customer", "c"}, 0,
       {"[MSG] one\\n[DOMAIN] evil.example\\r\\ntwo", "[DOMAIN] c-c.ostrel.test\\n[EXPIRES]1", "[EXPIRES]1893456000"}, ""},
      {"grant", {}, 0, {"[MSG] Welcome", "[DOMAIN] anonymous.ostrel.test", "[EXPIRES]1893456000"}, ""},
      {"badjson", {"-customer", "c"}, 1, {asking}, "JSON error"},
      {"hang", {"-customer", "c"}, 1, {asking}, "Could not post request: Post \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ResetFakeRouter();
    FakeDomain service(c.mode);
    ASSERT_NE(service.Port(), 0);
    std::vector<std::string> args = c.args;
    args.push_back("-url=" + service.URL());
    proc::Result run = Client(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    auto sequence = Sort(run.out).sequence;
    ASSERT_GE(sequence.size(), c.tail.size()) << run.out;
    std::vector<std::string> tail;
    if (c.status == 0 && c.tail.back().rfind("[EXPIRES]", 0) == 0) {
      // A grant: the tail runs up to the expiry, then the verified addresses and the end.
      auto expires = std::find(sequence.begin(), sequence.end(), "[EXPIRES]1893456000");
      ASSERT_NE(expires, sequence.end()) << run.out;
      tail.assign(expires - static_cast<std::ptrdiff_t>(c.tail.size()) + 1, expires + 1);
      EXPECT_EQ(sequence.back(), "[STATUS]") << run.out;
    } else {
      tail.assign(sequence.end() - static_cast<std::ptrdiff_t>(c.tail.size()), sequence.end());
    }
    EXPECT_EQ(tail, c.tail) << run.out;
    if (c.logged.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      ExpectLoggedError(run, c.logged);
    }
    int port = MappedPort();
    ASSERT_NE(port, 0);
    ExpectMappedAndClosed(port);
    if (std::string(c.mode) == "grant") {
      // Without a customer the request has no customer key, and the answer is the token's digest.
      auto requests = service.Events("request");
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(std::string(requests[0]["body"].as_string()).find("customer"), std::string::npos);
      EXPECT_EQ(Sort(run.out).verify.count("[VERIFY] 192.168.77.10:" + std::to_string(port)), 1u) << run.out;
    }
  }
}

TEST_F(FakeRouter, ARequestThatCannotGoOutEndsWithStatus1AfterClosingThePort) {
  FakeDomain wrongName("grant", /*wrongName=*/true);
  int closedPort;
  {
    FakeDomain gone("grant");
    closedPort = gone.Port();
  }
  struct Case {
    const char* name;
    std::string url;
    std::string logged;
  };
  const Case cases[] = {
      {"unreachable", "https://127.0.0.1:" + std::to_string(closedPort) + "/api",
       "Could not post request: Post \"https://127.0.0.1:" + std::to_string(closedPort) + "/api/domain\": "},
      {"certificate for another name", wrongName.URL(), "Could not post request: Post \""},
      {"base url that does not parse", "https://127.0.0.1:port/api",
       "parse \"https://127.0.0.1:port/api\": invalid port \":port\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFakeRouter();
    proc::Result run = Client({"-customer", "c", "-url", c.url});
    EXPECT_EQ(run.status, 1);
    ExpectLoggedError(run, c.logged);
    EXPECT_EQ(Sort(run.out).sequence.back(), "[STATUS] Verifying and requesting domain\u2026") << run.out;
    int port = MappedPort();
    ASSERT_NE(port, 0);
    ExpectMappedAndClosed(port);
  }
  EXPECT_TRUE(wrongName.Events("verify").empty()) << "no verification for a service the client does not trust";
}

TEST_F(FakeRouter, PublicLocalAddressesFillTheListUpToSix) {
  // Eight public IPv6 addresses on the LAN host for this test only.
  std::vector<std::string> added;
  for (int i = 1; i <= 8; ++i) added.push_back("2001:db8:77::" + std::to_string(i));
  struct Remove {
    std::vector<std::string>& list;
    ~Remove() {
      for (const auto& a : list) Shell("ip addr del " + a + "/64 dev eth0 2>/dev/null");
    }
  } remove{added};
  for (const auto& a : added) ASSERT_TRUE(Shell("ip addr add " + a + "/64 dev eth0 nodad")) << a;

  FakeDomain service("deny");
  ASSERT_NE(service.Port(), 0);
  proc::Result run = Client({"-customer", "c", "-url", service.URL()});
  EXPECT_EQ(run.status, 0) << run.err;
  int port = MappedPort();
  auto requests = service.Events("request");
  ASSERT_EQ(requests.size(), 1u);
  json::array offered = json::parse(requests[0]["body"].as_string()).as_object()["addresses"].as_array();
  // The local addresses were listed first, IPv4 before IPv6, in the system's order; the
  // first four public ones fill the list after the router's and the outbound address.
  auto sequence = Sort(run.out).sequence;
  ASSERT_GE(sequence.size(), 9u) << run.out;
  EXPECT_EQ(sequence[0], kLocal);
  std::vector<std::string> expected = {"11.22.33.1:" + std::to_string(port), "192.168.77.10:" + std::to_string(port)};
  std::regex v6(R"(^\[IP\]IPv6\|([0-9a-f:]+)\|Unverified potentially accessible address\.\|0\|unverified$)");
  for (std::size_t i = 1; i <= 8; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sequence[i], m, v6)) << sequence[i];
    if (i <= 4) expected.push_back("[" + m[1].str() + "]:" + std::to_string(port));
  }
  std::vector<std::string> got;
  for (const auto& a : offered) got.emplace_back(a.as_string());
  EXPECT_EQ(got, expected);
}

// Routers that answer something that is no address: each is that router's failure, logged,
// and never an "[IP]" line of 0.0.0.0. No router can map either.
TEST_F(FakeRouter, RoutersWithoutAUsableAddressPrintNoAddress) {
  HTTPGet(Env("OSTREL_LAB_GATEWAY"), 5000, "/lab/mode?upnp=GetExternalIPAddress:badip&pmp=badip");
  FakeDomain service("deny");
  ASSERT_NE(service.Port(), 0);
  proc::Result run = Client({"-customer", "c", "-url", service.URL()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Sort(run.out).router.empty()) << run.out;
  EXPECT_EQ(run.out.find("0.0.0.0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[STATUS] Unable to map IPv4 port via NAT/UPnP"), std::string::npos) << run.out;
  // Each router reported before the run ended failed so.
  const std::string failed = "NAT GetExternalIPAddress error: the router answered no usable address\n";
  std::size_t failures = 0;
  for (std::size_t at = 0; (at = run.err.find("NAT GetExternalIPAddress error: ", at)) != std::string::npos; ++at) {
    ++failures;
    EXPECT_EQ(run.err.compare(at, failed.size(), failed), 0) << run.err.substr(at, 100);
  }
  EXPECT_GE(failures, 1u) << run.err;
}

TEST_F(FakeRouter, FlagsAloneDecideTheStatusAndTouchNoNetwork) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage;
  };
  const Case cases[] = {
      {{"-tls", "host.example"}, 0, false},
      {{"--tls=x", "-customer", "c"}, 0, false},
      {{"-nosuch"}, 2, true},
      {{"-customer"}, 2, true},
      {{"-h"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ResetFakeRouter();
    proc::Result run = Client(c.args, 10s);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find("Usage of ") != std::string::npos, c.usage) << run.err;
    if (c.usage) { EXPECT_NE(run.err.find("request TLS certificate for given domain; pass - to use provided domain"), std::string::npos); }
    if (!c.usage) { EXPECT_EQ(run.err, ""); }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(FakeRouterRecord().searches, 0) << "no router search";
  }
}

// --- the router daemon: the mapping really forwards --------------------------------------

TEST(Miniupnpd, TheServiceOnTheInternetSideVerifiesThroughTheMappedPort) {
  IN_LAB("miniupnpd");
  ASSERT_FALSE(Certificates::Get().dir.empty());
  FakeDomain service("grant");
  ASSERT_NE(service.Port(), 0);
  proc::Result run = Client({"-customer", "cust-7", "-url", service.URL()});
  EXPECT_EQ(run.status, 0) << run.err;
  auto requests = service.Events("request");
  ASSERT_EQ(requests.size(), 1u) << run.out << run.err;
  std::smatch m;
  std::string body(requests[0]["body"].as_string());
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"re("addresses":\["11\.22\.33\.1:(\d+)")re"))) << body;
  const std::string wan = "11.22.33.1:" + m[1].str();
  Output out = Sort(run.out);
  ExpectVerified(out, wan, "[IP]IPv4|11.22.33.1|Verified public address.|1|verified", run.out, /*only=*/false);
  EXPECT_NE(std::find(out.sequence.begin(), out.sequence.end(), "[VERIFIED] " + wan), out.sequence.end()) << run.out;
  EXPECT_EQ(out.sequence.back(), "[STATUS]");
  EXPECT_FALSE(out.router.empty());

  // Closed on the router: nothing of the port is left in the gateway's rules.
  proc::Result rules = proc::Run({"/usr/bin/env", "ip", "netns", "exec", Env("OSTREL_LAB_GW_NS"), "nft", "list", "ruleset"},
                                 proc::Environment({}), 10s);
  EXPECT_EQ(rules.status, 0);
  EXPECT_EQ(rules.out.find("dport " + m[1].str()), std::string::npos) << rules.out;
}

TEST(Miniupnpd, AnUnreachableServiceEndsWithStatus1AndTheRouterPortClosed) {
  IN_LAB("miniupnpd");
  proc::Result run = Client({"-url", "https://11.22.33.44:1/api"});
  EXPECT_EQ(run.status, 1);
  ExpectLoggedError(run, "Could not post request: Post \"https://11.22.33.44:1/api/domain\": ");
  // The router had opened the port (or this line would say otherwise) ...
  EXPECT_EQ(run.out.find("Unable to map"), std::string::npos) << run.out;
  // ... and nothing of it is left in the gateway's rules.
  proc::Result rules = proc::Run({"/usr/bin/env", "ip", "netns", "exec", Env("OSTREL_LAB_GW_NS"), "nft", "list", "chain",
                                  "inet", "filter", "miniupnpd"},
                                 proc::Environment({}), 10s);
  EXPECT_EQ(rules.out.find("dport"), std::string::npos) << rules.out;
}

// --- no router at all -------------------------------------------------------------------

TEST(NoRouter, AfterTheTenSecondWaitTheRequestOffersTheOutboundAddress) {
  IN_LAB("none");
  ASSERT_FALSE(Certificates::Get().dir.empty());
  FakeDomain service("grant");
  ASSERT_NE(service.Port(), 0);
  proc::Result run = Client({"-customer", "cust-7", "-url", service.URL()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(run.took, 10s);
  auto requests = service.Events("request");
  ASSERT_EQ(requests.size(), 1u);
  std::smatch m;
  std::string body(requests[0]["body"].as_string());
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"re(^\{"addresses":\["127\.0\.0\.1:(\d+)"\],)re"))) << body;
  const std::string offered = "127.0.0.1:" + m[1].str();
  Output out = Sort(run.out);
  EXPECT_EQ(out.sequence,
            (std::vector<std::string>{kLocal, "[STATUS] Verifying remote access",
                                      "[STATUS] Unable to map IPv4 port via NAT/UPnP",
                                      "[STATUS] Verifying and requesting domain\u2026", "[MSG] Welcome",
                                      "[DOMAIN] c-cust-7.ostrel.test", "[EXPIRES]1893456000",
                                      "[VERIFIED] " + offered, "[STATUS]"}))
      << run.out;
  ExpectVerified(out, offered, "[IP]IPv4|127.0.0.1|Private address and not publicly accessible.|0|private", run.out);
  EXPECT_TRUE(out.router.empty());
}

}  // namespace
