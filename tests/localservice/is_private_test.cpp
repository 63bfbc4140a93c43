/*
 * Runs address classification and the host and port text helpers over fixed inputs, without
 * opening a socket. Table rows pair an input with its expected result, and a failing row prints
 * its input, so one bad row does not hide the rest. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "localservice/localservice.hpp"

namespace {

using boost::asio::ip::make_address;

TEST(IsPrivate, EachRangeAndItsEdges) {
  const std::pair<const char*, bool> cases[] = {
      // 10.0.0.0/8
      {"10.0.0.0", true}, {"10.255.255.255", true}, {"9.255.255.255", false}, {"11.0.0.0", false},
      // 172.16.0.0/12
      {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.15.255.255", false}, {"172.32.0.1", false},
      // 192.168.0.0/16
      {"192.168.0.0", true}, {"192.168.255.255", true}, {"192.167.255.255", false}, {"192.169.0.0", false},
      // fc00::/7 (fc00::/8 lies inside it)
      {"fc00::1", true}, {"fd12::1", true}, {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fbff:ffff::1", false}, {"fe00::1", false},
      // 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16
      {"0.0.0.0", true}, {"0.255.255.255", true}, {"1.0.0.0", false},
      {"127.0.0.1", true}, {"127.255.255.255", true}, {"128.0.0.0", false},
      {"169.254.0.1", true}, {"169.254.255.255", true}, {"169.253.255.255", false}, {"169.255.0.0", false},
      // 224.0.0.0/4 and 240.0.0.0/4: everything from 224 up
      {"224.0.0.1", true}, {"239.255.255.255", true}, {"240.0.0.1", true}, {"255.255.255.255", true},
      {"223.255.255.255", false},
      // IPv4-mapped IPv6 addresses are tested as IPv4
      {"::ffff:192.168.1.1", true}, {"::ffff:10.1.2.3", true}, {"::ffff:127.0.0.1", true},
      {"::ffff:198.51.100.1", false},
      // Not private: shared address space, IPv6 loopback, unspecified, link-local, multicast,
      // documentation and global addresses, and the old IPv4-compatible form.
      {"100.64.0.1", false}, {"100.127.255.255", false}, {"::1", false}, {"::", false},
      {"fe80::1", false}, {"febf::1", false}, {"ff02::1", false}, {"2001:db8::1", false},
      {"198.51.100.7", false}, {"::c0a8:101", false},
  };
  for (const auto& [text, expected] : cases) {
    // make_address throws on malformed text, so a typo in the table fails the test instead of
    // passing as "not private".
    EXPECT_EQ(localservice::IsPrivate(make_address(text)), expected) << text;
  }
}

TEST(HostPort, JoinAndSplit) {
  EXPECT_EQ(localservice::JoinHostPort("localhost", 80), "localhost:80");
  // A host with colons gets brackets, so the colon before the port stays recognizable.
  EXPECT_EQ(localservice::JoinHostPort("::1", 8080), "[::1]:8080");
  EXPECT_EQ(localservice::JoinHostPort("", 0), ":0");

  struct Case {
    const char* address;
    bool ok;
    const char* host;
    const char* port;
  };
  // Splitting needs a port separator but not a port: "[::]:" succeeds with an empty port, while
  // "::1:80" fails because its colons are ambiguous without brackets.
  const Case cases[] = {
      {"localhost:80", true, "localhost", "80"}, {":0", true, "", "0"},      {"[::1]:8080", true, "::1", "8080"},
      {"[::]:", true, "::", ""},                 {"host", false, "", ""},    {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},                  {"[::1:80", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(localservice::SplitHostPort(c.address, &host, &port), c.ok) << c.address;
    // The outputs are compared only after success; what a failed split leaves in them is not fixed
    // here.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

TEST(IPText, MappedAddressesPrintAsIPv4) {
  EXPECT_EQ(localservice::IPText(make_address("::ffff:192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(localservice::IPText(make_address("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(localservice::IPText(make_address("192.0.2.1")), "192.0.2.1");
}

}  // namespace
