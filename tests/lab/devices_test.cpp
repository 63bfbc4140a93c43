// The UPnP and NAT-PMP devices against a real network: run by tests/lab/run.sh inside the
// lab's LAN namespace, against the fake router or the router daemon in the gateway namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "localservice/localservice.hpp"
#include "pmp/pmp.hpp"
#include "upnp/http.hpp"
#include "upnp/igd_service.hpp"
#include "upnp/soap.hpp"
#include "upnp/ssdp.hpp"
#include "upnp/upnp.hpp"

namespace {

using namespace std::chrono_literals;

// Finds port-mapping devices by UPnP and NAT-PMP and opens and closes mappings on them, against
// whichever router OSTREL_LAB_ROUTER names; tests for another router are skipped. With the fake
// router, Control switches on a fault, the test acts on a device from Search, and Recorded returns
// the bytes the router received for comparison with the library's own request builders. With the
// router daemon the proof is traffic: Greeter listens on the LAN and FromWAN connects to the
// mapped address from the WAN namespace. A fault stays on until /lab/reset, so FakeRouter resets
// before each test.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body.
// The closing static_assert only takes up the caller's semicolon. The fixture's SetUp has already
// run by then.
#define REQUIRE_LAB(kind)                                                                        \
  if (Env("OSTREL_LAB_ROUTER") != kind) GTEST_SKIP() << "runs inside the lab: tests/lab/run.sh"; \
  static_assert(true)

// Every device that one search finds, once per ID.
std::map<std::string, std::shared_ptr<igd::Device>> Search(const igd::DiscoverFunc& discover, platform::Duration span,
                                                           platform::Error* error = nullptr) {
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), span);
  std::mutex lock;
  std::map<std::string, std::shared_ptr<igd::Device>> found;
  // The lock allows devices to be reported from several threads, and emplace keeps the first one
  // for an ID. The map is returned without the lock, which relies on no callback coming after
  // `discover` has returned.
  auto result = discover(ctx, [&](std::shared_ptr<igd::Device> device) {
    std::lock_guard guard(lock);
    found.emplace(device->ID(), device);
  });
  if (error != nullptr) *error = result;
  // Called even when the span has run out, to release what the context holds.
  cancel();
  return found;
}

// --- the fake router's control channel ----------------------------------------------------
std::string Control(const std::string& path) {
  // Waits up to 5 s and takes at most 1 << 24 bytes (16 MiB), room for a long request log. A
  // failure marks the test as failed but does not stop it.
  upnp::HTTPResponse response;
  auto error = upnp::HTTPGet(Env("OSTREL_LAB_CONTROL") + path, 5s, 1 << 24, &response);
  EXPECT_FALSE(error) << error.text();
  return response.body;
}

std::vector<std::string> Recorded(const std::string& kind) {
  std::vector<std::string> out;
  std::istringstream lines(Control("/lab/requests"));
  std::string k, hex;
  // The log is read as pairs of words, a kind and its bytes in hex. Order is kept, so the last
  // element is the latest request of that kind.
  while (lines >> k >> hex) {
    if (k != kind) continue;
    std::string bytes;
    // Two digits make one byte: "4d2d" becomes 0x4d 0x2d, the text "M-". The bound i + 1 < size
    // leaves out a single digit at the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(bytes);
  }
  return out;
}

// --- a TCP service on the LAN and a client on the WAN side -------------------------------
class Greeter {
 public:
  Greeter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    // Address and port stay zero: the socket listens on every interface, where the router can
    // reach it, and the kernel picks a free port. getsockname then reads that port back for
    // Port().
    a.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit brings the loop back to stop_ regularly; with an endless wait the join
        // in the destructor could hang.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ::send(c, "hello from the lan\n", 19, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Greeter() {
    // The order matters: the thread has to be gone before the descriptor is closed, or it could
    // poll a number that has since been given to another file.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connects from the WAN namespace to "ip:port" and returns what the far end says (empty when
// the connection fails within a second).
std::string FromWAN(const std::string& address) {
  std::string host, port, said;
  localservice::SplitHostPort(address, &host, &port);
  // setns changes the network namespace of the calling thread alone, so a thread made for this one
  // connection leaves the test itself on the LAN. The join below also makes `said` readable
  // without a lock.
  std::thread client([&] {
    int ns = ::open(("/run/netns/" + Env("OSTREL_LAB_WAN_NS")).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;  // only this thread moves
    ::close(ns);
    // A socket belongs to the namespace it was created in, so it has to be made after setns.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One second for each step. On Linux the send timeout also bounds connect, so a port whose
    // packets are dropped does not hold up the test.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      char buffer[64];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) said.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  client.join();
  return said;
}

class ShortLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    // These limits are shared by the whole process, so they are saved here and put back in
    // TearDown for the tests that follow.
    saved_ = upnp::CurrentLimits();
    upnp::Limits limits = saved_;
    limits.connectTimeout = 1s;
    // Bounds a whole HTTP call, so a router that hangs costs 1.5 s; the time checks in the tests
    // are built on this number.
    limits.totalTimeout = 1500ms;
    upnp::SetLimits(limits);
  }
  void TearDown() override { upnp::SetLimits(saved_); }
  upnp::Limits saved_;
};

// ===================================== fake router =========================================
class FakeRouter : public ShortLimits {
 protected:
  void SetUp() override {
    // Has to be called by hand, because this SetUp overrides the one that shortens the limits.
    ShortLimits::SetUp();
    // Only the fake router has a control channel. Without the check, Control would fail the test
    // before its body could skip.
    if (Env("OSTREL_LAB_ROUTER") == "fake") Control("/lab/reset");
  }

  // Returns the first device, in order of ID, whose ID contains `service`, or null.
  // "WANIPConnection" matches the service type inside the ID and does not match the
  // WANPPPConnection device.
  std::shared_ptr<igd::Device> UPnPDevice(const std::string& service) {
    for (auto& [id, device] : Search(upnp::Discover, 1200ms)) {
      if (id.find(service) != std::string::npos) return device;
    }
    return nullptr;
  }
};

TEST_F(FakeRouter, UPnPDiscovery) {
  REQUIRE_LAB("fake");
  auto found = Search(upnp::Discover, 1500ms);
  const std::string base = "fa4e0000-1ab0-4000-8000-000000000001/Lab WAN/urn:upnp-org:serviceId:";
  const std::string url = "http://" + Env("OSTREL_LAB_GATEWAY") + ":5000/ctl/";
  ASSERT_EQ(found.size(), 2u);  // the router answers both searches as version 1: found once
  EXPECT_TRUE(found.count(base + "WANIPConn1/urn:schemas-upnp-org:service:WANIPConnection:1/" + url + "IPConn"));
  EXPECT_TRUE(found.count(base + "WANPPPConn1/urn:schemas-upnp-org:service:WANPPPConnection:1/" + url + "PPPConn"));
  for (auto& [id, device] : found) EXPECT_EQ(localservice::IPText(device->GetLocalIPAddress()), Env("OSTREL_LAB_LOCAL_IP"));

  // One search per target on the one multicast interface, byte for byte.
  auto searches = Recorded("ssdp");
  ASSERT_EQ(searches.size(), 2u);
  for (const auto& target : {upnp::kIGDv1, upnp::kIGDv2}) {
    int matches = 0;
    // Each equal datagram adds 1. Two searches for the same target would pass the size check
    // above, but give 2 for one target and 0 for the other.
    for (const auto& datagram : searches) matches += datagram == upnp::SearchRequest(target, 1s);
    EXPECT_EQ(matches, 1) << target;
  }
}

// Many routers name themselves in LOCATION instead of giving their address.
TEST_F(FakeRouter, UPnPLocationNamingAHost) {
  REQUIRE_LAB("fake");
  const std::string name = Env("OSTREL_LAB_ROUTER_NAME");  // in the LAN namespace's hosts file
  ASSERT_FALSE(name.empty());
  Control("/lab/mode?location=" + name);
  auto found = Search(upnp::Discover, 1500ms);
  ASSERT_EQ(found.size(), 2u);
  for (auto& [id, device] : found) {
    SCOPED_TRACE(id);
    // The ID contains the control URL, so the name appears in it unresolved. The external address
    // below can only be fetched if that name is also resolved for the call.
    EXPECT_NE(id.find("/http://" + name + ":5000/ctl/"), std::string::npos);
    EXPECT_EQ(localservice::IPText(device->GetLocalIPAddress()), Env("OSTREL_LAB_LOCAL_IP"));
    platform::Error error;
    EXPECT_EQ(localservice::IPText(device->GetExternalIPAddress(&error)), Env("OSTREL_LAB_EXTERNAL_IP")) << error.text();
  }
  Control("/lab/reset");
}

TEST_F(FakeRouter, UPnPMappingRoundTrip) {
  REQUIRE_LAB("fake");
  auto device = UPnPDevice("WANIPConnection");
  ASSERT_TRUE(device);
  platform::Error error;
  EXPECT_EQ(localservice::IPText(device->GetExternalIPAddress(&error)), Env("OSTREL_LAB_EXTERNAL_IP"));
  // Internal port 8081, external port 8080. The description holds <, > and & so that the request
  // has to escape them, and the hour shows up below as 3600 seconds.
  auto mapped = device->OpenPortMapping("TCP", std::nullopt, 8081, 8080, "Vesk <Ostrel> & co", 1h, &error);
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(mapped->ExternalAddress(), Env("OSTREL_LAB_EXTERNAL_IP") + ":8080");
  EXPECT_FALSE(device->ClosePortMapping(*mapped));

  // Read after the mapping is closed, so the log holds both the request that adds it and the one
  // that deletes it.
  auto http = Recorded("http");
  const std::string urn = "urn:schemas-upnp-org:service:WANIPConnection:1";
  auto find = [&](const std::string& action) -> std::string {
    // The # before the action and the quote after it match the full action name in the request's
    // header, not a longer name that merely contains it.
    for (const auto& r : http) if (r.find("#" + action + "\"") != std::string::npos) return r;
    return {};
  };
  std::string add = find("AddPortMapping");
  ASSERT_FALSE(add.empty());
  // The headers end with an empty line, four characters in all; the body starts right after them.
  EXPECT_EQ(add.substr(add.find("\r\n\r\n") + 4),
            upnp::SOAPEnvelope("AddPortMapping", urn,
                               upnp::AddPortMappingArguments(8080, "TCP", 8081, Env("OSTREL_LAB_LOCAL_IP"),
                                                             "Vesk <Ostrel> & co", 3600)));
  // The envelope above comes from the library's own builder and would share an escaping error with
  // the request, so the escaped text is also checked literally.
  EXPECT_NE(add.find("&lt;Ostrel&gt; &amp; co"), std::string::npos);
  // With a line break on both sides only a complete header line matches, not a part of one.
  for (const auto& header : upnp::SOAPHeaders("AddPortMapping", urn)) EXPECT_NE(add.find("\r\n" + header + "\r\n"), std::string::npos);
  std::string del = find("DeletePortMapping");
  EXPECT_EQ(del.substr(del.find("\r\n\r\n") + 4),
            upnp::SOAPEnvelope("DeletePortMapping", urn, upnp::DeletePortMappingArguments("8080", "TCP")));
}

TEST_F(FakeRouter, UPnPFaultsBecomeErrors) {
  REQUIRE_LAB("fake");
  auto device = UPnPDevice("WANIPConnection");
  ASSERT_TRUE(device);
  // `mode` names a SOAP action and, after the colon, what the router does when that action is
  // called.
  struct Case {
    std::string mode, error;
    bool whole;  // the error is exactly this text, else it contains it
  } cases[] = {
      // The router's own fault code and text go to the log only.
      {"AddPortMapping:718", "AddPortMapping: 500 Internal Server Error", true},
      {"AddPortMapping:725", "AddPortMapping: 500 Internal Server Error", true},
      {"AddPortMapping:606", "AddPortMapping: 500 Internal Server Error", true},
      // An answer that is no SOAP fault gives the decoding error.
      {"AddPortMapping:500", "XML syntax error at offset 22: No document element found", true},
      {"GetExternalIPAddress:badip", "Failed looking up external address: the router answered no usable address", true},
      {"AddPortMapping:hang", "Operation timed out", false},
      {"AddPortMapping:flood", "answer larger than", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears the fault of the previous case before the next is set, so that each case meets only
    // its own.
    Control("/lab/reset");
    Control("/lab/mode?upnp=" + c.mode);
    platform::Error error;
    // The device reuses an external address it was told moments ago; ask it afresh, as the
    // port-mapping service does before each opening.
    (void)device->GetExternalIPAddress(&error);
    auto start = platform::Clock::now();
    EXPECT_FALSE(device->OpenPortMapping("TCP", std::nullopt, 8081, 8080, "d", 1h, &error));
    if (c.whole) {
      EXPECT_EQ(error.text(), c.error);
    } else {
      EXPECT_NE(error.text().find(c.error), std::string::npos) << error.text();
    }
    EXPECT_LT(platform::Clock::now() - start, 2500ms);  // the 1.5 s call limit, and some slack
  }
  Control("/lab/reset");
}

TEST_F(FakeRouter, UPnPHungDescriptionEndsWithTheSearch) {
  REQUIRE_LAB("fake");
  Control("/lab/mode?upnp=description:hang");
  auto start = platform::Clock::now();
  EXPECT_TRUE(Search(upnp::Discover, 800ms).empty());
  // The search may last 800 ms, an HTTP call 1500 ms. Staying under 1500 shows that the end of the
  // search cuts off the hanging fetch, rather than the fetch running into its own limit.
  EXPECT_LT(platform::Clock::now() - start, 1500ms);
}

TEST_F(FakeRouter, PMPRoundTrip) {
  REQUIRE_LAB("fake");
  auto found = Search(pmp::Discover, 1s);
  ASSERT_EQ(found.size(), 1u);
  auto device = found.begin()->second;
  EXPECT_EQ(device->ID(), "NAT-PMP@" + Env("OSTREL_LAB_GATEWAY"));
  EXPECT_EQ(localservice::IPText(device->GetLocalIPAddress()), Env("OSTREL_LAB_LOCAL_IP"));
  platform::Error error;
  // Taken before the request, so the renewal time can lie no less than 900 s after it; the upper
  // bound leaves one second for the exchange.
  auto before = platform::Clock::now();
  auto mapped = device->OpenPortMapping("TCP", std::nullopt, 8081, 50123, "d", 1h, &error);
  ASSERT_FALSE(error) << error.text();
  // Port 50123 was asked for, but the router grants 50200, and the mapping has to report the port
  // granted.
  EXPECT_EQ(mapped->ExternalAddress(), Env("OSTREL_LAB_EXTERNAL_IP") + ":50200");
  EXPECT_GE(mapped->DueForRenewal() - before, 900s);  // half the 1800 s granted
  EXPECT_LT(mapped->DueForRenewal() - before, 901s);
  EXPECT_FALSE(device->ClosePortMapping(*mapped));
  auto packets = Recorded("pmp");
  ASSERT_FALSE(packets.empty());
  // NAT-PMP has no separate delete request: a mapping request with external port 0 and lifetime 0
  // removes the mapping for that internal port.
  EXPECT_EQ(packets.back(), pmp::MappingRequest(pmp::kOpMapTCP, 8081, 0, 0));
}

TEST_F(FakeRouter, PMPFaultsBecomeErrors) {
  REQUIRE_LAB("fake");
  auto found = Search(pmp::Discover, 1s);  // the device's requests wait up to this long
  ASSERT_EQ(found.size(), 1u);
  auto device = found.begin()->second;
  struct Case {
    std::string mode, error;
  } cases[] = {
      {"refuse", "NAT-PMP gateway refused the request: NAT-PMP result code 2 (not authorized or refused)"},
      {"hang", "timed out waiting for the NAT-PMP gateway"},
      {"flood", "timed out waiting for the NAT-PMP gateway"},
      {"badip", "Failed looking up external address: the gateway answered no usable address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Control("/lab/reset");
    Control("/lab/mode?pmp=" + c.mode);
    platform::Error error;
    auto start = platform::Clock::now();
    EXPECT_FALSE(device->OpenPortMapping("TCP", std::nullopt, 8081, 8081, "d", 1h, &error));
    EXPECT_NE(error.text().find(c.error), std::string::npos) << error.text();
    // The device waits about 1 s, as the search did. For "flood" this also shows that a stream of
    // unusable packets does not keep extending the wait.
    EXPECT_LT(platform::Clock::now() - start, 2s);
  }
  Control("/lab/reset");
  Control("/lab/mode?pmp=refuse");
  platform::Error error;
  EXPECT_TRUE(Search(pmp::Discover, 500ms, &error).empty());
  EXPECT_FALSE(error);  // a gateway that refuses is simply no device
  Control("/lab/reset");
}

// ===================================== router daemon =======================================
class Miniupnpd : public ShortLimits {
 protected:
  // Maps the greeter through `device`, reaches it from the WAN side, and closes the mapping.
  void ReachThrough(igd::Device& device, int externalPort) {
    // Lives until the end of the function, so it is still listening during the last FromWAN call;
    // the silence there comes from the closed mapping and not from a missing service.
    Greeter greeter;
    platform::Error error;
    EXPECT_EQ(localservice::IPText(device.GetExternalIPAddress(&error)), Env("OSTREL_LAB_EXTERNAL_IP")) << error.text();
    auto mapped = device.OpenPortMapping("TCP", std::nullopt, greeter.Port(), externalPort, "Vesk Ostrel", 1h, &error);
    // These two stop the function, because `mapped` is dereferenced from here on.
    ASSERT_FALSE(error) << error.text();
    ASSERT_TRUE(mapped);
    // Finding the text at position 0 is a test for a prefix. The port is left open, since the
    // router may grant another than the one asked for; FromWAN uses whatever was granted.
    EXPECT_EQ(mapped->ExternalAddress().rfind(Env("OSTREL_LAB_EXTERNAL_IP") + ":", 0), 0u) << mapped->ExternalAddress();
    EXPECT_EQ(FromWAN(mapped->ExternalAddress()), "hello from the lan\n");
    EXPECT_FALSE(device.ClosePortMapping(*mapped));
    EXPECT_EQ(FromWAN(mapped->ExternalAddress()), "");
  }
};

TEST_F(Miniupnpd, UPnP) {
  REQUIRE_LAB("miniupnpd");
  auto found = Search(upnp::Discover, 1500ms);
  ASSERT_FALSE(found.empty());
  for (auto& [id, device] : found) {
    SCOPED_TRACE(id);
    // The daemon offers version 2 of the service, where the fake router offers version 1, so the
    // two together cover both versions.
    EXPECT_NE(id.find("urn:schemas-upnp-org:service:WANIPConnection:2"), std::string::npos);
    EXPECT_EQ(localservice::IPText(device->GetLocalIPAddress()), Env("OSTREL_LAB_LOCAL_IP"));
  }
  // Uses the first device by ID. This test and the NAT-PMP one ask for different external ports,
  // so neither depends on the other's mapping being gone.
  ReachThrough(*found.begin()->second, 41001);
}

TEST_F(Miniupnpd, NATPMP) {
  REQUIRE_LAB("miniupnpd");
  auto found = Search(pmp::Discover, 2s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->first, "NAT-PMP@" + Env("OSTREL_LAB_GATEWAY"));
  ReachThrough(*found.begin()->second, 41002);
}

}  // namespace
