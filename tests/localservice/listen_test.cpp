/*
 * Opens real listeners through TCPListen and connects to them with plain sockets, checking
 * addresses, ports, accepted connections and exact error texts. Listeners ask for port 0 and then
 * use the port reported back, so tests do not compete for a fixed number. The parts that need IPv6
 * come last in their tests, because a skip leaves the test at that point. The outbound tests
 * change a process-wide host setting and an environment variable, so the order of their steps
 * matters.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "localservice/localservice.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A client connection to a loopback address; -1 when that family is missing here.
int Connect(const std::string& ip, int port) {
  // Zeroed storage large enough for either family; the branch below fills it and sets the length
  // that connect needs.
  sockaddr_storage storage{};
  socklen_t length;
  // A colon occurs only in IPv6 text, so it selects the family. The port goes into the structure
  // in network byte order.
  if (ip.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    length = sizeof *in;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binds to ::1 with port 0 rather than only creating a socket, since a system can support the
// family while having no loopback address configured.
bool HaveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
  ::close(fd);
  return ok;
}

// Returns -1 when the option can't be read, which differs from the 0, 1 and 180 expected by the
// callers, so a failed read can't pass for a match.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

TEST(TCPListen, EmptyHostAndPortZeroListenDualStackOnAChosenPort) {
  auto result = localservice::TCPListen(":0");
  ASSERT_FALSE(result.error) << result.error.text();
  ASSERT_NE(result.listener, nullptr);
  // Port 0 asks the system for a free port; the result must carry the chosen number, not the
  // requested 0.
  EXPECT_GT(result.port, 0);
  EXPECT_EQ(result.port, result.listener->Port());

  // The kernel completes the handshake while the connection waits in the listen queue, so this
  // connect returns before Accept is called and one thread can play both sides.
  int v4 = Connect("127.0.0.1", result.port);
  ASSERT_GE(v4, 0) << "IPv4 client refused by the every-interface listener";
  int accepted = result.listener->Accept();
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(v4);

  // The skip returns from the test here, after the IPv4 half has been checked.
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here; the IPv6 half is not checked";
  EXPECT_EQ(result.listener->Addr(), "[::]:" + std::to_string(result.port));
  int v6 = Connect("::1", result.port);
  ASSERT_GE(v6, 0) << "IPv6 client refused by the every-interface listener";
  accepted = result.listener->Accept();
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(v6);
}

TEST(TCPListen, AcceptedConnectionsUseKeepAliveEveryThreeMinutes) {
  auto result = localservice::TCPListen("127.0.0.1:0");
  ASSERT_FALSE(result.error) << result.error.text();
  int client = Connect("127.0.0.1", result.port);
  ASSERT_GE(client, 0);
  platform::Error error;
  int accepted = result.listener->Accept(&error);
  ASSERT_GE(accepted, 0) << error.text();

  // The two TCP options count seconds, so three minutes reads back as 180.
  EXPECT_EQ(IntOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 180);
  EXPECT_EQ(IntOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 180);
  // The setting comes from Accept, not from the system's defaults.
  EXPECT_EQ(IntOption(client, SOL_SOCKET, SO_KEEPALIVE), 0);
  ::close(accepted);
  ::close(client);
}

TEST(TCPListen, LocalhostListensOnLoopbackOnly) {
  auto result = localservice::TCPListen("localhost:0");
  ASSERT_FALSE(result.error) << result.error.text();
  // The name must resolve to the IPv4 loopback address here, not to ::1 or to all interfaces.
  EXPECT_THAT(result.listener->Addr(), StartsWith("127.0.0.1:"));
  auto literal = localservice::TCPListen("127.0.0.1:0");
  ASSERT_FALSE(literal.error) << literal.error.text();
  EXPECT_EQ(literal.listener->Addr(), "127.0.0.1:" + std::to_string(literal.port));
}

TEST(TCPListen, BusyPortIsAnError) {
  auto first = localservice::TCPListen("127.0.0.1:0");
  ASSERT_FALSE(first.error) << first.error.text();
  // The first listener stays open through the loop. Both the same loopback address and the
  // every-interface form must collide with it, and the message repeats the address exactly as it
  // was passed.
  for (const std::string& address : {"127.0.0.1:" + std::to_string(first.port), ":" + std::to_string(first.port)}) {
    auto second = localservice::TCPListen(address);
    ASSERT_TRUE(second.error) << address;
    EXPECT_EQ(second.error.text(), "listen tcp " + address + ": bind: Address already in use");
    EXPECT_EQ(second.port, 0);
    EXPECT_EQ(second.listener, nullptr);
  }
}

TEST(TCPListen, RefusedAddresses) {
  // The text after the second "address" depends on the step that failed: a failed split names the
  // whole input, a bad port only the port. 65536 is one above the largest 16-bit port.
  const std::pair<const char*, const char*> cases[] = {
      {"8080", "listen tcp 8080: address 8080: missing port in address"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: missing port in address"},
      {":65536", "listen tcp :65536: address 65536: invalid port"},
      {":-1", "listen tcp :-1: address -1: invalid port"},
      {":http", "listen tcp :http: address http: invalid port"},
      {"localhost:8o", "listen tcp localhost:8o: address 8o: invalid port"},
      // A documentation address is no local address: the bind fails, nothing is sent.
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
  };
  for (const auto& [address, message] : cases) {
    auto result = localservice::TCPListen(address);
    ASSERT_TRUE(result.error) << address;
    EXPECT_EQ(result.error.text(), message);
    EXPECT_EQ(result.listener, nullptr);
  }
}

TEST(TCPListen, CloseWakesABlockedAccept) {
  auto result = localservice::TCPListen("127.0.0.1:0");
  ASSERT_FALSE(result.error) << result.error.text();
  // The task borrows this pointer; `result` keeps ownership and is declared before the future, so
  // it is destroyed after it.
  auto* listener = result.listener.get();
  auto accepted = std::async(std::launch::async, [listener] {
    platform::Error error;
    int fd = listener->Accept(&error);
    return std::make_pair(fd, error);
  });
  // A timeout is the wanted outcome: with no client, Accept must still be waiting.
  EXPECT_EQ(accepted.wait_for(20ms), std::future_status::timeout);
  listener->Close();
  ASSERT_EQ(accepted.wait_for(2s), std::future_status::ready);
  auto [fd, error] = accepted.get();
  EXPECT_EQ(fd, -1);
  EXPECT_THAT(error.text(), StartsWith("accept: "));
  listener->Close();  // again: harmless
}

TEST(OutboundIP, ReportsTheSourceAddressTowardsTheConfiguredHost) {
  // An explicit setting takes precedence over the environment variable, which is consulted once
  // the setting is empty.
  localservice::SetOutboundHost("127.0.0.1");
  EXPECT_EQ(localservice::OutboundHost(), "127.0.0.1");
  platform::Error error;
  EXPECT_EQ(localservice::OutboundIP(&error), boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_FALSE(error) << error.text();

  // Without a setting the environment decides.
  localservice::SetOutboundHost("");
  ::setenv("OSTREL_OUTBOUND_HOST", "127.0.0.2", 1);
  EXPECT_EQ(localservice::OutboundHost(), "127.0.0.2");
  // Target and answer differ here, which shows that the result is the local source address and not
  // an echo of the configured host.
  EXPECT_EQ(localservice::OutboundIP(&error), boost::asio::ip::make_address("127.0.0.1"));
  ::unsetenv("OSTREL_OUTBOUND_HOST");
  EXPECT_NE(localservice::OutboundHost(), "127.0.0.2");

  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here; the IPv6 case is not checked";
  localservice::SetOutboundHost("::1");
  EXPECT_EQ(localservice::OutboundIP(&error), boost::asio::ip::make_address("::1"));
  EXPECT_FALSE(error) << error.text();
}

}  // namespace
