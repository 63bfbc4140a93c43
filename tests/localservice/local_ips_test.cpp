// LocalIPs and OutboundIP on addresses this test sets up itself, inside a network namespace
// of its own (torn down afterwards). The lookups run on a thread that entered the namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "localservice/localservice.hpp"

namespace {

using boost::asio::ip::make_address;
using localservice::IP;

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class Namespace : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    name_ = "ostrel-lip-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; LocalIPs is not checked here";
    if (!Shell("ip netns add " + name_)) GTEST_SKIP() << "`ip netns add` failed; namespaces can't be made here";
    made_ = true;
    ASSERT_TRUE(Ip("link set lo up"));
  }
  void TearDown() override {
    if (made_) Shell("ip netns del " + name_);
  }

  bool Ip(const std::string& args) { return Shell("ip -n " + name_ + " " + args); }

  // Runs `work` on a thread whose network namespace is ours.
  void Inside(const std::function<void()>& work) {
    std::string failure;
    std::thread([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        failure = "could not enter the namespace";
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      work();
    }).join();
    ASSERT_EQ(failure, "");
  }

  std::string name_;
  bool made_ = false;
};

TEST_F(Namespace, OnlyLoopbackGivesAnEmptyList) {
  std::vector<IP> ips;
  platform::Error error;
  Inside([&] { ips = localservice::LocalIPs(&error); });
  EXPECT_FALSE(error) << error.text();
  EXPECT_TRUE(ips.empty());

  // No route anywhere: OutboundIP fails (a UDP connect sends nothing).
  IP outbound;
  platform::Error outbound_error;
  localservice::SetOutboundHost("192.0.2.1");
  Inside([&] { outbound = localservice::OutboundIP(&outbound_error); });
  localservice::SetOutboundHost("");
  EXPECT_TRUE(outbound_error);
  EXPECT_EQ(outbound_error.text(), "dial udp 192.0.2.1:80: connect: Network is unreachable");
}

TEST_F(Namespace, GlobalUnicastOnlyIPv4FirstInterfaceByInterface) {
  ASSERT_TRUE(Ip("link add ost0 type veth peer name ost1"));
  unsigned index0 = 0, index1 = 0;
  Inside([&] {
    index0 = ::if_nametoindex("ost0");
    index1 = ::if_nametoindex("ost1");
  });
  ASSERT_NE(index0, 0u);
  ASSERT_NE(index1, 0u);
  // "first" is the interface the system lists first; "second" stays down (not looked at).
  const std::string first = index0 < index1 ? "ost0" : "ost1";
  const std::string second = index0 < index1 ? "ost1" : "ost0";
  ASSERT_TRUE(Ip("link set " + first + " up"));

  // On the first interface: IPv6 before IPv4, an IPv4-mapped address, addresses to drop.
  ASSERT_TRUE(Ip("addr add 2001:db8::a/64 dev " + first + " nodad"));
  ASSERT_TRUE(Ip("addr add 192.0.2.10/24 dev " + first));
  ASSERT_TRUE(Ip("addr add 169.254.7.7/16 dev " + first));
  ASSERT_TRUE(Ip("addr add fe80::7/64 dev " + first + " nodad"));
  ASSERT_TRUE(Ip("addr add ::ffff:192.0.2.99/128 dev " + first + " nodad"));
  ASSERT_TRUE(Ip("addr add 192.0.2.11/24 dev " + first));
  // This kernel may or may not take these; where it does, they must be dropped.
  Ip("addr add 224.0.0.5/32 dev " + first);
  Ip("addr add 255.255.255.255/32 dev " + first);
  // On the second interface, which is down: a private range counts as global unicast.
  ASSERT_TRUE(Ip("addr add 2001:db8:1::b/64 dev " + second + " nodad"));
  ASSERT_TRUE(Ip("addr add 198.51.100.20/24 dev " + second));
  ASSERT_TRUE(Ip("addr add 10.1.2.3/8 dev " + second));

  std::vector<IP> ips;
  platform::Error error;
  IP outbound;
  platform::Error outbound_error;
  localservice::SetOutboundHost("192.0.2.50");
  Inside([&] {
    ips = localservice::LocalIPs(&error);
    outbound = localservice::OutboundIP(&outbound_error);
  });
  localservice::SetOutboundHost("");

  EXPECT_FALSE(error) << error.text();
  // IPv4 (the mapped address in its own form) before IPv6; within each, the first
  // interface's addresses before the second's, whatever order they were added in.
  const std::vector<IP> expected = {
      make_address("192.0.2.10"),    make_address("192.0.2.11"), make_address("::ffff:192.0.2.99"),
      make_address("198.51.100.20"), make_address("10.1.2.3"),   make_address("2001:db8::a"),
      make_address("2001:db8:1::b"),
  };
  std::vector<std::string> got, want;
  for (const auto& ip : ips) got.push_back(ip.to_string());
  for (const auto& ip : expected) want.push_back(ip.to_string());
  EXPECT_EQ(got, want);

  // The route towards 192.0.2.50 leaves from the first interface's primary address.
  EXPECT_FALSE(outbound_error) << outbound_error.text();
  EXPECT_EQ(outbound.to_string(), "192.0.2.10");
}

}  // namespace
