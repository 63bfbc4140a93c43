#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "addition/nat.hpp"
#include "fakes.hpp"
#include "state/state.hpp"

namespace {

using namespace std::chrono_literals;

// A router that also records what each mapping asked for.
class RecordingDevice : public fake::Device {
 public:
  using fake::Device::Device;
  struct Request {
    std::string protocol;
    int internal_port;
    int external_port;
    std::string description;
    platform::Duration lease;
  };
  std::shared_ptr<igd::MappedPort> OpenPortMapping(const igd::Protocol& protocol, const std::optional<igd::IP>& ip,
                                                   int internal_port, int external_port, const std::string& description,
                                                   platform::Duration lease, platform::Error* error) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({protocol, internal_port, external_port, description, lease});
    }
    return fake::Device::OpenPortMapping(protocol, ip, internal_port, external_port, description, lease, error);
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// The parts of the server that the addition asks about.
class Core : public addition::ServerCore {
 public:
  std::string ContentIdentifier() override { return "/srv/site"; }
  int ExternalPort() override { return port; }
  bool IsReachingOstrel() override { return true; }
  bool IsServing() override { return serving; }
  int ListenerPort() override { return port; }
  std::shared_ptr<state::State> State() override { return root; }

  std::atomic<int> port{8080};
  std::atomic<bool> serving{true};
  std::shared_ptr<state::State> root = std::make_shared<state::State>("ostrel");
};

// Everything a test's addition may still reach from late notices. Additions live as long as
// the process in the service, so each test's world is kept, never freed.
struct World {
  std::shared_ptr<igd::Registry> registry = igd::NewRegistry();
  Core core;
  addition::NatAddition nat;
  std::atomic<int> syncs{0};
};

struct NatAdditionTest : ::testing::Test {
  NatAdditionTest() {
    fake::Sources::Get();  // registers the fake sources "FakeA" and "FakeB"
    World* w = &world;
    nat.SetRegistrySource([w] { return w->registry; });
    nat.RegisterOnSync([w] {
      ++w->syncs;
      w->nat.Sync(w->core);
    });
  }
  std::string Value(const char* key) { return core.root->Value(key).value_or("<absent>"); }

  World& world = *new World;
  std::shared_ptr<igd::Registry>& registry = world.registry;
  Core& core = world.core;
  addition::NatAddition& nat = world.nat;
  std::atomic<int>& syncs = world.syncs;
  std::shared_ptr<RecordingDevice> router = std::make_shared<RecordingDevice>("router-1");
};

TEST_F(NatAdditionTest, MapsTheListenerPortAndPublishesTheURL) {
  fake::AddDevices(*registry, {router});
  nat.SetEnabled(true);
  ASSERT_TRUE(fake::Eventually([&] { return Value("nat-url") == "http://203.0.113.7:8080"; })) << Value("nat-url");
  auto requests = router->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].protocol, "TCP");
  EXPECT_EQ(requests[0].internal_port, 8080);
  EXPECT_EQ(requests[0].external_port, 8080);
  EXPECT_EQ(requests[0].description, "Vesk Ostrel");
  EXPECT_EQ(requests[0].lease, std::chrono::hours(1));
  EXPECT_EQ(nat.MappedPort(), 8080);
  EXPECT_EQ(Value("nat-devices"), "1");
  EXPECT_EQ(Value("nat"), "FakeA;FakeB");

  // Another desired port makes a new mapping.
  nat.SetExternalPort(9000);
  ASSERT_TRUE(fake::Eventually([&] { return Value("nat-url") == "http://203.0.113.7:9000"; })) << Value("nat-url");
  EXPECT_EQ(router->Requests().back().external_port, 9000);
  EXPECT_EQ(nat.MappedPort(), 9000);

  // Switching off removes the mapping and clears the values.
  nat.SetEnabled(false);
  ASSERT_TRUE(fake::Eventually([&] { return Value("nat-url").empty() && Value("nat").empty(); }));
  ASSERT_TRUE(fake::Eventually([&] { return router->Closed().size() >= 2; }));
  EXPECT_EQ(router->Closed().back(), "203.0.113.7:9000");
  EXPECT_EQ(nat.MappedPort(), 0);
}

TEST_F(NatAdditionTest, PortEightyIsLeftOutOfTheURLAndARefusedPortMovesOn) {
  core.port = 80;
  router->RefusePort(80);
  fake::AddDevices(*registry, {router});
  nat.SetEnabled(true);
  ASSERT_TRUE(fake::Eventually([&] { return !Value("nat-url").empty() && Value("nat-url") != "<absent>"; }));
  // The preferred port was refused: the next port comes from the site's predictable sequence.
  auto requests = router->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].external_port, 80);
  EXPECT_NE(requests[1].external_port, 80);
  EXPECT_EQ(Value("nat-url"), "http://203.0.113.7:" + std::to_string(requests[1].external_port));

  router->SetExternalIP("198.51.100.4");
  auto second = std::make_shared<RecordingDevice>("router-2", "198.51.100.9");
  core.port = 81;  // a new listener port: a new mapping on both routers
  fake::AddDevices(*registry, {second});
  nat.NeedsSync();
  // The second router gets the mapping in force when it appears, then the new one.
  ASSERT_TRUE(fake::Eventually([&] {
    auto requests = second->Requests();
    return !requests.empty() && requests.back().internal_port == 81;
  }));
  EXPECT_EQ(second->Requests().back().external_port, 81);
}

TEST_F(NatAdditionTest, AHungRouterHoldsUpNeitherTheSettingsNorTheMappedPort) {
  fake::AddDevices(*registry, {router});
  nat.SetEnabled(true);
  ASSERT_TRUE(fake::Eventually([&] { return nat.MappedPort() == 8080; }));
  // A new desired port makes a new mapping; the sync now waits on the router (at most 5 s).
  router->Hang(true);
  nat.SetExternalPort(9000);
  ASSERT_TRUE(fake::Eventually([&] { return router->Hanging(); }));
  // What the administration API and the domain addition call must not wait for it.
  auto quick = [](const char* what, const std::function<void()>& call) {
    auto start = platform::Clock::now();
    call();
    EXPECT_LT(platform::Clock::now() - start, 1s) << what;
  };
  quick("MappedPort", [&] { (void)nat.MappedPort(); });
  quick("SetExternalPort", [&] { nat.SetExternalPort(9100); });
  quick("SetEnabled", [&] { nat.SetEnabled(false); });
  EXPECT_EQ(nat.MappedPort(), 0);  // off
  router->Hang(false);
  quick("SetEnabled", [&] { nat.SetEnabled(true); });
  ASSERT_TRUE(fake::Eventually([&] { return nat.MappedPort() == 9100; })) << nat.MappedPort();
  EXPECT_EQ(Value("nat-url"), "http://203.0.113.7:9100");
}

TEST_F(NatAdditionTest, UnchangedSettingsAskForNoSync) {
  nat.SetExternalPort(9000);
  ASSERT_TRUE(fake::Eventually([&] { return syncs == 1; }));
  nat.SetExternalPort(9000);
  nat.SetEnabled(false);  // already off
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(syncs, 1);
}

TEST_F(NatAdditionTest, NothingIsMappedWhileNotServing) {
  core.serving = false;
  fake::AddDevices(*registry, {router});
  nat.SetEnabled(true);
  ASSERT_TRUE(fake::Eventually([&] { return syncs == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(router->Requests().empty());
  EXPECT_EQ(Value("nat"), "<absent>");  // empty text on an absent key leaves it absent
}

}  // namespace
