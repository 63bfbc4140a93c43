/*
 * Checks the URL built from a port, a reach and a list of addresses, with the expected URL
 * doubling as the failure label.
 */
#include <gtest/gtest.h>

#include "server/server.hpp"

namespace {

localservice::IP Address(const char* text) { return boost::asio::ip::make_address(text); }

TEST(PresentationURL, HostByReachAndPort) {
  struct Case {
    int port;
    server::Reach reach;
    std::vector<localservice::IP> addresses;
    const char* url;
  };
  // Port 80 is left out and IPv6 gets brackets; reach 0 or an empty list gives localhost.
  const Case cases[] = {
      {8080, 1, {Address("192.168.1.20"), Address("2001:db8::5")}, "http://192.168.1.20:8080"},
      {80, 1, {Address("2001:db8::5")}, "http://[2001:db8::5]"},
      {80, 2, {Address("192.168.1.20")}, "http://192.168.1.20"},
      {8080, 0, {Address("192.168.1.20")}, "http://localhost:8080"},
      {8080, 1, {}, "http://localhost:8080"},
      {443, 1, {Address("::ffff:10.0.0.1")}, "http://10.0.0.1:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::PresentationURL(c.port, c.reach, c.addresses), c.url) << c.url;
}

}  // namespace
