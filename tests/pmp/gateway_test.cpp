/*
 * Feeds route tables in the layout of Linux's /proc/net/route to the parser and checks the gateway
 * it picks, or that it reports an error when no default route is usable.
 */
#include "pmp/gateway.hpp"

#include <gtest/gtest.h>

namespace pmp {
namespace {

const std::string kTitles = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Addresses are hex with the bytes reversed: 0101A8C0 reads from its end as C0 A8 01 01, or
// 192.168.1.1. Flag 1 means up and 2 means gateway, so a default route needs both, 0003. Metric
// 100 beats 600 although its row comes second.
TEST(GatewayTest, DefaultRouteTable) {
  struct Case {
    std::string name, table, gateway;  // empty gateway: an error
  } cases[] = {
      {"one default route",
       kTitles + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                 "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "192.168.1.1"},
      {"lowest metric wins",
       kTitles + "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                 "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.254"},
      {"default route without gateway flag", kTitles + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"route that is down", kTitles + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"no default route", kTitles + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", ""},
      {"garbage", "not a route table", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    igd::IP gateway;
    auto error = ParseDefaultGateway(c.table, &gateway);
    if (c.gateway.empty()) {
      EXPECT_TRUE(error);
    } else {
      ASSERT_FALSE(error) << error.text();
      EXPECT_EQ(gateway.to_string(), c.gateway);
    }
  }
}

}  // namespace
}  // namespace pmp
