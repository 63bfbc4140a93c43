// The client and the device against a gateway played on loopback.
#include <gtest/gtest.h>

#include "loopback_gateway.hpp"
#include "pmp/pmp.hpp"

namespace pmp {
namespace {

using namespace std::chrono_literals;
// Serves as the gateway to ask, and is also the local address expected of the device, since the
// packets stay on loopback.
const igd::IP kLoopback = boost::asio::ip::make_address("127.0.0.1");

// A gateway with external address `external` that maps suggested port 50123 to 50200 and
// grants at most 1800 seconds.
std::vector<std::string> Gateway(const std::string& request, std::array<int, 4> external = {198, 51, 100, 9}) {
  // The cast comes before any shift because plain char may be signed: 0x91 would otherwise widen
  // to a negative number and spoil the combined value.
  auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(request[i]); };
  // Two bytes with opcode 0 ask for the external address. The answer has opcode 128, result 0,
  // epoch 1 and then the four octets.
  if (request.size() == 2 && request[1] == 0) {
    return {Bytes({0, 128, 0, 0, 0, 0, 0, 1, external[0], external[1], external[2], external[3]})};
  }
  if (request.size() == 12 && (request[1] == 1 || request[1] == 2)) {
    // Ports and lifetime are big-endian: 0xc3 and 0xcb give 50123. Answering that one with 50200
    // lets a test tell the granted port from the suggested one.
    int suggested = u8(6) << 8 | u8(7);
    int mapped = suggested == 50123 ? 50200 : suggested;
    // An hour asked for, 3600, comes back as 1800, while the 0 of a deletion stays 0.
    std::uint32_t lifetime = std::min<std::uint32_t>(1800, u8(8) << 24 | u8(9) << 16 | u8(10) << 8 | u8(11));
    // The internal port is echoed because the client's reader takes an answer for another internal
    // port as not its own.
    return {Bytes({0, 128 + request[1], 0, 0, 0, 0, 0, 1, u8(4), u8(5), mapped >> 8, mapped & 0xff,
                   static_cast<int>(lifetime >> 24), static_cast<int>((lifetime >> 16) & 0xff),
                   static_cast<int>((lifetime >> 8) & 0xff), static_cast<int>(lifetime & 0xff)})};
  }
  return {};
}

// Searches for at most one second and returns the device given to the callback, or null if there
// was none. The callback writes to a local variable, so it must not run after DiscoverGateway has
// returned.
std::shared_ptr<igd::Device> Discovered(const LoopbackGateway& gateway, platform::Error* error) {
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), 1s);
  std::shared_ptr<igd::Device> found;
  *error = DiscoverGateway(ctx, kLoopback, gateway.Port(), [&](std::shared_ptr<igd::Device> d) { found = d; });
  cancel();
  return found;
}

TEST(PMPDeviceTest, CallsOfAFoundDeviceWaitSecondsNotTheWholeSearch) {
  LoopbackGateway gateway([](const std::string& r, int) { return Gateway(r); });
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), 20s);
  std::shared_ptr<igd::Device> found;
  ASSERT_FALSE(DiscoverGateway(ctx, kLoopback, gateway.Port(), [&](std::shared_ptr<igd::Device> d) { found = d; }));
  cancel();
  ASSERT_TRUE(found);
  // The search had 20 seconds, yet a single call gets 4. The cast is unchecked and relies on
  // DiscoverGateway handing out pmpDevice objects.
  EXPECT_EQ(std::static_pointer_cast<pmpDevice>(found)->CallTimeout(), 4s);
  // A shorter search keeps its own, shorter limit.
  platform::Error error;
  auto quick = Discovered(gateway, &error);
  ASSERT_TRUE(quick);
  EXPECT_LE(std::static_pointer_cast<pmpDevice>(quick)->CallTimeout(), 1s);
}

TEST(PMPDeviceTest, OpenCloseAndAddress) {
  LoopbackGateway gateway([](const std::string& r, int) { return Gateway(r); });
  platform::Error error;
  auto device = Discovered(gateway, &error);
  ASSERT_FALSE(error) << error.text();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->ID(), "NAT-PMP@127.0.0.1");
  EXPECT_EQ(device->GetLocalIPAddress(), kLoopback);
  EXPECT_EQ(device->GetExternalIPAddress(&error).to_string(), "198.51.100.9");

  // Read before the call, so the renewal time cannot be less than 900 seconds after it. The extra
  // second in the upper bound leaves room for the exchange itself.
  auto before = platform::Clock::now();
  auto mapped = device->OpenPortMapping("TCP", std::nullopt, 8081, 50123, "Vesk Ostrel", 1h, &error);
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(mapped->ExternalAddress(), "198.51.100.9:50200");
  EXPECT_EQ(mapped->Protocol(), "TCP");
  // Renewal at half the 1800 seconds the gateway granted, not at the hour asked for.
  EXPECT_GE(mapped->DueForRenewal() - before, 900s);
  EXPECT_LT(mapped->DueForRenewal() - before, 901s);

  // Counted before closing, so the checks below show that closing sends exactly one request.
  std::size_t sent = gateway.Requests().size();
  EXPECT_FALSE(device->ClosePortMapping(*mapped));
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), sent + 1);
  // A deletion is a mapping request with suggested port and lifetime 0: opcode 2 is TCP, and
  // 0x1f91 is the internal port 8081.
  EXPECT_EQ(requests.back(), Bytes({0, 2, 0, 0, 0x1f, 0x91, 0, 0, 0, 0, 0, 0}));

  // A lease under a second would be a deletion request: refused before anything is sent.
  for (auto lease : {platform::Duration(0s), platform::Duration(500ms)}) {
    EXPECT_FALSE(device->OpenPortMapping("TCP", std::nullopt, 8081, 50123, "", lease, &error));
    EXPECT_EQ(error.text(), "NAT-PMP lease must be non-0");
  }
  EXPECT_EQ(gateway.Requests().size(), sent + 1);
}

// Half the grant, not truncated to whole seconds, and never sooner than the floor: a gateway
// granting a second must not make the mapping due at once.
TEST(PMPDeviceTest, RenewalAtHalfTheGrantWithAFloor) {
  LoopbackGateway gateway([](const std::string& r, int) { return Gateway(r); });
  platform::Error error;
  auto device = Discovered(gateway, &error);
  ASSERT_TRUE(device);
  // Half of 5 seconds is 2500 ms and half of 61 is 30500 ms, where whole seconds would give 2 and
  // 30. Half of 1 and half of 3 fall below the floor, so both become 2 seconds.
  struct Case {
    platform::Duration granted, due;
  } cases[] = {{1s, 2s}, {3s, 2s}, {5s, 2500ms}, {61s, 30500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted.count());
    auto before = platform::Clock::now();
    auto mapped = device->OpenPortMapping("TCP", std::nullopt, 8081, 8081, "", c.granted, &error);
    auto after = platform::Clock::now();
    ASSERT_TRUE(mapped) << error.text();
    // The due time is counted from some moment between before and after. Its distance is therefore
    // at least the expected span from the first and at most that span from the second, which needs
    // no tolerance for a slow machine.
    EXPECT_GE(mapped->DueForRenewal() - before, c.due);
    EXPECT_LE(mapped->DueForRenewal() - after, c.due);
  }
}

TEST(PMPDeviceTest, UnspecifiedExternalAddressFailsAndTakesTheMappingBack) {
  bool zero = false;
  LoopbackGateway gateway([&](const std::string& r, int) {
    return Gateway(r, zero ? std::array<int, 4>{0, 0, 0, 0} : std::array<int, 4>{198, 51, 100, 9});
  });
  platform::Error error;
  auto device = Discovered(gateway, &error);
  ASSERT_TRUE(device);
  // Switched after discovery, so the device is found with a usable address and only the later
  // mapping call meets 0.0.0.0.
  zero = true;
  EXPECT_FALSE(device->OpenPortMapping("TCP", std::nullopt, 8081, 8081, "", 1h, &error));
  EXPECT_EQ(error.text(), "Failed looking up external address: the gateway answered no usable address");
  // The caller gets no mapping it could close, so the device itself must delete the one the
  // gateway has just granted. The last packet is that deletion.
  EXPECT_EQ(gateway.Requests().back(), Bytes({0, 2, 0, 0, 0x1f, 0x91, 0, 0, 0, 0, 0, 0}));
}

TEST(PMPClientTest, SendsAgainUntilAnswered) {
  // The count includes the current request and starts at 1, so the first request goes unanswered
  // and the second gets its reply.
  LoopbackGateway gateway([](const std::string& r, int count) { return count < 2 ? std::vector<std::string>{} : Gateway(r); });
  Client client(kLoopback, 2s, gateway.Port());
  ExternalAddressResponse response;
  auto start = platform::Clock::now();
  ASSERT_FALSE(client.GetExternalAddress(&response));
  // The client must wait at least this long before it repeats itself. Together with the count of
  // two, this shows one resend and no burst.
  EXPECT_GE(platform::Clock::now() - start, 250ms);
  EXPECT_EQ(gateway.Requests().size(), 2u);
}

TEST(PMPClientTest, FailuresAndTimeOuts) {
  std::vector<std::string> junk;
  for (int i = 0; i < 50; ++i) junk.push_back(Bytes({0, 129, 0, 0, i}));  // wrong opcode, short
  struct Case {
    std::string name;
    LoopbackGateway::Handler handler;
    bool timedOut;
    std::string error;
  } cases[] = {
      {"silent", [](const std::string&, int) { return std::vector<std::string>{}; }, true,
       "timed out waiting for the NAT-PMP gateway 127.0.0.1"},
      {"flood of junk", [&](const std::string&, int) { return junk; }, true,
       "timed out waiting for the NAT-PMP gateway 127.0.0.1"},
      {"junk, then the answer", [&](const std::string& r, int) { auto all = junk; all.push_back(Gateway(r)[0]); return all; },
       false, ""},
      {"refused", [](const std::string&, int) { return std::vector<std::string>{Bytes({0, 128, 0, 2})}; }, false,
       "NAT-PMP gateway refused the request: NAT-PMP result code 2 (not authorized or refused)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway for each case, so no late packet or request count carries over from the case
    // before.
    LoopbackGateway gateway(c.handler);
    Client client(kLoopback, 400ms, gateway.Port());
    ExternalAddressResponse response;
    bool timedOut = false;
    auto start = platform::Clock::now();
    // Success has an empty error text, which is what the row with junk before the answer expects.
    // A refusal is final and is not reported as a time-out.
    EXPECT_EQ(client.GetExternalAddress(&response, &timedOut).text(), c.error);
    EXPECT_EQ(timedOut, c.timedOut);
    // The limit is 400 ms and the rest is slack. The flood is the case to watch: if each ignored
    // packet restarted the wait, the call would run past this bound.
    EXPECT_LT(platform::Clock::now() - start, 600ms);
  }
}

// Silence and refusal end differently: the first gives a time-out error, the second no error at
// all, so a caller cannot take an empty error as proof of a device. In neither case does the sink
// receive one.
TEST(PMPDiscoverTest, GatewaysThatDoNotServe) {
  LoopbackGateway silent([](const std::string&, int) { return std::vector<std::string>{}; });
  LoopbackGateway refusing([](const std::string&, int) { return std::vector<std::string>{Bytes({0, 128, 0, 3})}; });
  int found = 0;
  auto sink = [&](std::shared_ptr<igd::Device>) { ++found; };
  for (auto* gateway : {&silent, &refusing}) {
    auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), 300ms);
    auto error = DiscoverGateway(ctx, kLoopback, gateway->Port(), sink);
    EXPECT_EQ(error.text(), gateway == &silent ? "Timeout while getting external address" : "");
    cancel();
  }
  EXPECT_EQ(found, 0);
}

}  // namespace
}  // namespace pmp
