/*
 * Checks nat::Service, and beneath it the free functions OpenNew and Renew, against fake routers
 * whose refusals, hangs and answers are scripted. In the service tests routers enter through the
 * registry, the service opens mappings on them in tasks of its own, and the outcome is read from
 * notices, from address queries and from the calls the fake device recorded. Tests poll for what
 * should come and sleep briefly before asserting that nothing more came. Renewal tests use leases
 * just over ten seconds: renewal falls due ten seconds before the lease ends, so it comes within
 * milliseconds.
 */
#include "nat/service.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "fakes.hpp"
#include "nat/port_sequence.hpp"
#include "open_on_device.hpp"

namespace {

using namespace std::chrono_literals;
using fake::Eventually;
using nat::ChangeKind;

// Uses one number for the internal and the external port. Two calls with the same arguments give
// equal mappings that are separate objects, which the tests of lookup by equality rely on.
std::shared_ptr<nat::Mapping> NewMapping(int port, platform::Duration lease = 1h,
                                         std::string description = "Vesk Ostrel") {
  return std::make_shared<nat::Mapping>("TCP", std::nullopt, port, port, std::move(description), lease);
}

void Settle() { std::this_thread::sleep_for(30ms); }

// Records mapping notices (as kind and mapping object) and device notices.
class Notices {
 public:
  // Functions from repeated calls write to the same list, so one recorder can serve a whole
  // service or a single mapping.
  nat::OnMappingChangeFunc MappingFunc() {
    return [this](nat::Service&, ChangeKind kind, const std::shared_ptr<nat::Mapping>& mapping) {
      std::lock_guard lock(mutex_);
      mappings_.emplace_back(kind, mapping);
    };
  }
  nat::OnDeviceChangeFunc DeviceFunc() {
    return [this](ChangeKind kind, const igd::DeviceID& id) {
      std::lock_guard lock(mutex_);
      devices_.emplace_back(kind, id);
    };
  }
  // Without a mapping, counts the kind over all mappings. With one, compares pointers rather than
  // calling Equal, so a notice that carried an equal but different object would not be counted.
  size_t Count(ChangeKind kind, const std::shared_ptr<nat::Mapping>& mapping = nullptr) {
    std::lock_guard lock(mutex_);
    return std::count_if(mappings_.begin(), mappings_.end(),
                         [&](auto& n) { return n.first == kind && (!mapping || n.second == mapping); });
  }
  size_t MappingCount() {
    std::lock_guard lock(mutex_);
    return mappings_.size();
  }
  size_t DeviceCount(ChangeKind kind, const igd::DeviceID& id) {
    std::lock_guard lock(mutex_);
    return std::count(devices_.begin(), devices_.end(), std::make_pair(kind, id));
  }
  // True once at least one such notice has come; tests that need an exact number poll Count
  // themselves.
  bool Saw(ChangeKind kind, const std::shared_ptr<nat::Mapping>& mapping = nullptr) {
    return Eventually([&] { return Count(kind, mapping) > 0; });
  }

 private:
  std::mutex mutex_;
  // Holding the pointers keeps the mappings alive, so a later mapping cannot reuse an address and
  // be mistaken for an earlier one.
  std::vector<std::pair<ChangeKind, std::shared_ptr<nat::Mapping>>> mappings_;
  std::vector<std::pair<ChangeKind, igd::DeviceID>> devices_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_->RegisterOnMappingChange(notices_.MappingFunc());
    service_->RegisterOnDeviceChange(notices_.DeviceFunc());
  }

  // Adds routers to the service's registry and waits until the service has taken them in.
  void AddDevices(std::vector<std::shared_ptr<fake::Device>> devices) {
    fake::AddDevices(*registry_, {devices.begin(), devices.end()});
    for (auto& d : devices) {
      // Expects exactly one notice per ID, so a test may add a given ID once. Without the wait a
      // mapping could be added before the service knew the router.
      ASSERT_TRUE(Eventually([&] { return notices_.DeviceCount(ChangeKind::DeviceAdded, d->ID()) == 1; }));
    }
  }

  // Must stay above service_: members are initialised in declaration order, and the service is
  // built from this registry.
  std::shared_ptr<igd::Registry> registry_ = igd::NewRegistry();
  std::shared_ptr<nat::Service> service_ = nat::NewService(registry_);
  Notices notices_;
};

TEST_F(ServiceTest, AddMappingOpensOnEveryRouterOnceAndSubscribersCanCallBack) {
  auto first = std::make_shared<fake::Device>("router-1", "203.0.113.7");
  // An IPv6 address, to check that host and port are joined with brackets: [2001:db8::7]:8080.
  auto second = std::make_shared<fake::Device>("router-2", "2001:db8::7");
  AddDevices({first, second});

  auto mapping = NewMapping(8080);
  std::mutex mutex;
  std::vector<std::string> seenBySubscriber;
  // A subscriber asking the service from inside a notice: notices never run under its lock.
  auto opened = [&](nat::Service& service, ChangeKind kind, const std::shared_ptr<nat::Mapping>& m) {
    if (kind != ChangeKind::MappingOpened) return;
    auto addresses = service.ExternalAddressesForMapping(m);
    std::lock_guard lock(mutex);
    seenBySubscriber = addresses;
  };
  EXPECT_EQ(service_->AddMapping(mapping, opened), mapping);

  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingAdded, mapping));
  // Each router opens in a task of its own and is announced on its own.
  ASSERT_TRUE(Eventually([&] { return notices_.Count(ChangeKind::MappingOpened, mapping) == 2; }));
  // One entry means one request: the desired port was free, and no second opening was made on this
  // router.
  EXPECT_EQ(first->RequestedPorts(), std::vector<int>{8080});
  EXPECT_EQ(second->RequestedPorts(), std::vector<int>{8080});
  auto byDevice = service_->ExternalAddressesByDeviceForMapping(mapping);
  EXPECT_EQ(byDevice, (std::map<std::string, igd::DeviceID>{{"203.0.113.7:8080", "router-1"},
                                                             {"[2001:db8::7]:8080", "router-2"}}));
  EXPECT_EQ(service_->ExternalAddressesForMapping(mapping).size(), 2u);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return seenBySubscriber.size() == 2;
  }));

  // An equal mapping (another object) gets the first one back: no new subscriber, no opening.
  std::atomic<int> latecomer{0};
  auto again = NewMapping(8080);
  EXPECT_EQ(service_->AddMapping(again, [&](auto&, auto, auto&) { ++latecomer; }), mapping);
  EXPECT_EQ(service_->ExternalAddressesForMapping(again).size(), 2u) << "looked up by equality";
  // Removing through the equal object takes away the stored one, and the notice carries the first
  // pointer.
  service_->RemoveMapping(again);
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingRemoved, mapping));
  Settle();
  EXPECT_EQ(latecomer, 0);
  EXPECT_EQ(notices_.Count(ChangeKind::MappingAdded), 1u);
  EXPECT_EQ(first->OpenCalls(), 1u);
}

// The attempts of one opening, checked on the device calls behind the service.
struct OpenCase {
  const char* name;
  std::function<void(fake::Device&)> script;
  std::function<void(nat::Mapping&)> portFunc;  // none: the desired port only
  std::vector<int> requested;
  std::string error;  // empty: opened
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// Calls nat::OpenNew directly, without service, registry or tasks, so results can be checked
// without polling.
class OpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenTest, AttemptsAndErrors) {
  const auto& c = GetParam();
  auto device = std::make_shared<fake::Device>("router");
  if (c.script) c.script(*device);
  auto mapping = NewMapping(8080);
  if (c.portFunc) c.portFunc(*mapping);

  nat::Opened opened = nat::OpenNew(*mapping, device);
  EXPECT_EQ(device->ExternalIPCalls(), 1) << "once per round, however many ports are tried";
  EXPECT_EQ(device->RequestedPorts(), c.requested);
  EXPECT_EQ(opened.error.text(), c.error);
  EXPECT_EQ(bool(opened.error), !c.error.empty());
  EXPECT_EQ(opened.port != nullptr, c.error.empty());
  if (opened.port) {
    // An opening that succeeded has made at least one request, so back() is valid, and the last
    // port asked is the one in the address, as with 9001 after 8080 and 9000 were refused.
    EXPECT_EQ(opened.port->ExternalAddress(), "203.0.113.7:" + std::to_string(c.requested.back()));
  }
}

auto Refuse(std::vector<int> ports) {
  // Captures by value, because the script runs later, from the test body, when the parameter is
  // gone.
  return [ports](fake::Device& d) {
    for (int p : ports) d.RefusePort(p);
  };
}
auto RefuseAll() {
  return [](fake::Device& d) { d.RefuseEverything(true); };
}
// Changes the host reported with an opened port, not the answer to the external-address query.
// Such an opening therefore fails after one request, whereas a bad query answer fails it before
// the first.
auto MappedHost(std::string host) {
  return [host](fake::Device& d) { d.SetMappedHost(host); };
}
// A port function answering the given ports in turn, then the last one forever.
auto Answers(std::vector<int> ports) {
  return [ports](nat::Mapping& m) {
    m.SetDesiredExternalPortFunc([ports](const nat::Mapping&, auto&, const std::vector<int>& failed, auto&) {
      // The number of failed ports is the index: none gives the first entry, one gives the second,
      // and past the end the last is repeated. The list must not be empty, as size() - 1 would
      // wrap around.
      return ports[std::min(failed.size(), ports.size() - 1)];
    });
  };
}
// Adds the number of failures to 8080, so each answer is new and the attempt limit is what ends
// the round.
auto NeverRepeats() {
  return [](nat::Mapping& m) {
    m.SetDesiredExternalPortFunc(
        [](const nat::Mapping&, auto&, const std::vector<int>& failed, auto&) { return 8080 + int(failed.size()); });
  };
}
// The real port sequence instead of a scripted one. The cases using it expect 8080 as its first
// answer.
auto Sequence() {
  return [](nat::Mapping& m) { m.SetDesiredExternalPortFunc(nat::PreferencedPredictableRandomPortSequence("/srv/site", 8080)); };
}

// Shows where each round stops. An answer of -1 ends it with the last refusal as the error. In
// PortFuncRepeatsAFailedPort the third answer, 8080, is already in the failed list and is not
// sent, so the device sees two requests. Ten refusals end it at 8089. An unusable answer to the
// address query ends it before any request, and an unusable address on the opened port ends it
// after the first, although the sequence could offer more ports.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenTest,
    ::testing::Values(
        OpenCase{"DesiredPortFree", nullptr, nullptr, {8080}, ""},
        OpenCase{"DesiredPortRefusedWithoutPortFunc", Refuse({8080}), nullptr, {8080}, "ConflictInMappingEntry 8080"},
        OpenCase{"PortFuncGivesUp", Refuse({8080}), Answers({8080, -1}), {8080}, "ConflictInMappingEntry 8080"},
        OpenCase{"PortFuncFindsAFreePort", Refuse({8080, 9000}), Answers({8080, 9000, 9001}), {8080, 9000, 9001}, ""},
        OpenCase{"PortFuncRepeatsAFailedPort", Refuse({8080, 9000}), Answers({8080, 9000, 8080}), {8080, 9000},
                 "External port 8080 has already failed on device router. `DesiredPortFunc` must return a unique "
                 "sequence."},
        OpenCase{"TenAttemptsThenStop", RefuseAll(), NeverRepeats(),
                 {8080, 8081, 8082, 8083, 8084, 8085, 8086, 8087, 8088, 8089},
                 "Failed to map port after 10 attempts on device router."},
        OpenCase{"NoExternalAddress", [](fake::Device& d) { d.FailExternalIP(true); }, Sequence(), {},
                 "Failed looking up external address: no answer from router"},
        OpenCase{"UnspecifiedExternalAddress", [](fake::Device& d) { d.SetExternalIP("0.0.0.0"); }, Sequence(), {},
                 "Failed looking up external address: the router answered no usable address"},
        OpenCase{"UnspecifiedV4Address", MappedHost("0.0.0.0"), Sequence(), {8080},
                 "Device router returned no usable external address '0.0.0.0:8080'."},
        OpenCase{"UnspecifiedV6Address", MappedHost("::"), Sequence(), {8080},
                 "Device router returned no usable external address '[::]:8080'."},
        OpenCase{"MissingAddress", MappedHost(""), Sequence(), {8080},
                 "Device router returned no usable external address ''."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenewTest, AsksForTheAddressPortOnceAndNamesBadAddresses) {
  struct Case {
    const char* address;
    bool refuse;
    // Empty when the address cannot be parsed: the error then comes before the device is asked.
    std::vector<int> requested;
    std::string error;
  };
  for (const Case& c : {
           Case{"203.0.113.7:40000", false, {40000}, ""},
           Case{"203.0.113.7:40000", true, {40000}, "ConflictInMappingEntry 40000"},
           Case{"203.0.113.7", false, {},
                "Unable to split external address '203.0.113.7': address 203.0.113.7: missing port in address"},
           Case{"203.0.113.7:http", false, {},
                "Unable to extract port 'http' from external address '203.0.113.7:http': parsing \"http\": invalid "
                "syntax"},
       }) {
    SCOPED_TRACE(c.address);
    auto device = std::make_shared<fake::Device>("router");
    device->RefuseEverything(c.refuse);
    auto mapping = NewMapping(8080);
    // The port function takes no part in a renewal.
    mapping->SetDesiredExternalPortFunc([](auto&, auto&, auto&, auto&) { return 1111; });
    // The port comes from the address text: 40000, neither the mapping's own 8080 nor the
    // function's 1111.
    nat::Opened renewed = nat::Renew(*mapping, device, c.address);
    EXPECT_EQ(device->RequestedPorts(), c.requested);
    EXPECT_EQ(renewed.error.text(), c.error);
    EXPECT_EQ(renewed.port != nullptr, c.error.empty());
  }
}

TEST_F(ServiceTest, FailedOpeningIsNotPublishedAndTheRouterIsRechecked) {
  auto device = std::make_shared<fake::Device>("router");
  device->SetMappedHost("0.0.0.0");  // a router without a usable WAN address
  AddDevices({device});
  auto mapping = NewMapping(8080);
  service_->AddMapping(mapping);

  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingFailed, mapping));
  EXPECT_TRUE(service_->ExternalAddressesForMapping(mapping).empty());
  // The error goes to the registry, which asks the router again (after the opening's one).
  EXPECT_TRUE(Eventually([&] { return device->ExternalIPCalls() == 2; }));
  Settle();
  EXPECT_EQ(notices_.Count(ChangeKind::MappingOpened), 0u);
}

TEST_F(ServiceTest, MappingFollowsRoutersAsTheRegistryAddsAndRemovesThem) {
  auto mapping = NewMapping(8080);
  service_->AddMapping(mapping);
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingAdded, mapping));
  // A mapping is accepted while no router is known; it is announced as added and has no addresses
  // until one appears.
  EXPECT_TRUE(service_->ExternalAddressesForMapping(mapping).empty());

  auto device = std::make_shared<fake::Device>("router");
  AddDevices({device});
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingOpened, mapping));
  EXPECT_EQ(service_->ExternalAddressesForMapping(mapping), std::vector<std::string>{"203.0.113.7:8080"});

  // The router stops answering: the registry drops it and the service forgets the mapping there.
  device->FailExternalIP(true);
  registry_->ReportError(device, platform::Error("timeout"));
  // Both notices come, each from a task of its own, in either order.
  ASSERT_TRUE(Eventually([&] { return notices_.DeviceCount(ChangeKind::DeviceRemoved, "router") == 1; }));
  EXPECT_TRUE(Eventually([&] { return notices_.DeviceCount(ChangeKind::DeviceFailed, "router") == 1; }));
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingClosed, mapping));
  // The service still asks the router to close the port; the script fails the address query, and
  // the fake goes on recording close calls.
  EXPECT_EQ(device->Closed(), std::vector<std::string>{"203.0.113.7:8080"});
  EXPECT_TRUE(service_->ExternalAddressesForMapping(mapping).empty());
}

// A router that hangs holds up neither the caller, nor another router, nor readers of the
// mapping; once it answers it gets the mapping too.
TEST_F(ServiceTest, HungRouterDelaysNoOtherRouterAndNoCaller) {
  auto hung = std::make_shared<fake::Device>("hung", "203.0.113.7");
  auto working = std::make_shared<fake::Device>("working", "198.51.100.9");
  hung->Hang(true);
  AddDevices({hung, working});
  auto mapping = NewMapping(8080);
  auto start = platform::Clock::now();
  service_->AddMapping(mapping);
  EXPECT_LT(platform::Clock::now() - start, 1s) << "AddMapping waited for the router";
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingOpened, mapping));
  // The other router opened while this one was still stuck, so the two openings do not depend on
  // each other.
  EXPECT_TRUE(hung->Hanging());
  start = platform::Clock::now();
  EXPECT_EQ(service_->ExternalAddressesForMapping(mapping), std::vector<std::string>{"198.51.100.9:8080"});
  EXPECT_LT(platform::Clock::now() - start, 1s);

  // Removing and adding another mapping meanwhile does not wait for the hung router either.
  auto other = NewMapping(9090);
  service_->AddMapping(other);
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingOpened, other));
  EXPECT_TRUE(hung->Hanging());

  hung->Hang(false);
  for (auto& m : {mapping, other}) {
    ASSERT_TRUE(Eventually([&] { return service_->ExternalAddressesForMapping(m).size() == 2; }));
  }
  EXPECT_EQ(hung->RequestedPorts().size(), 2u) << "one opening per mapping, never two at once";
}

// A mapping removed while a router is still opening it: the removal waits for the router's
// answer and closes what it opened, so a program that removes its mappings and ends leaves
// nothing open.
TEST_F(ServiceTest, MappingRemovedWhileOpeningIsClosedBeforeTheRemovalReturns) {
  auto device = std::make_shared<fake::Device>("slow");
  device->Hang(true);
  AddDevices({device});
  auto mapping = NewMapping(8080);
  service_->AddMapping(mapping);
  // Without this wait the removal could come before the opening had begun, and there would be
  // nothing to wait for.
  ASSERT_TRUE(Eventually([&] { return device->Hanging(); }));
  std::atomic<bool> removed{false};
  // In a thread of its own, because the call is expected to block until the router answers.
  std::thread remove([&] {
    service_->RemoveAllMapping();
    removed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removed) << "returned while the router was still opening";
  device->Hang(false);
  remove.join();
  // No polling here: the close has to be done by the time RemoveAllMapping returns.
  EXPECT_EQ(device->Closed(), std::vector<std::string>{"203.0.113.7:8080"});
  EXPECT_TRUE(service_->ExternalAddressesForMapping(mapping).empty());
  EXPECT_TRUE(notices_.Saw(ChangeKind::MappingRemoved, mapping));
}

TEST_F(ServiceTest, RenewalComesAtLeaseMinusTenSecondsForTheSamePort) {
  auto device = std::make_shared<fake::Device>("router");
  device->RefusePort(8080);  // so the mapping lands on a substitute port
  AddDevices({device});
  // The router grants the lease asked for and wants renewal 10 s before it ends.
  auto mapping = NewMapping(8080, 10s + 150ms);
  // Supplies the substitute once 8080 has been refused; without a port function the opening would
  // fail after the one attempt.
  mapping->SetDesiredExternalPortFunc(nat::PreferencedPredictableRandomPortSequence("/srv/site", 8080));
  service_->AddMapping(mapping);
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingOpened, mapping));
  auto address = service_->ExternalAddressesForMapping(mapping);
  ASSERT_EQ(address.size(), 1u);

  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingRenewed, mapping));
  auto ports = device->RequestedPorts();
  auto times = device->OpenTimes();
  // Request 0 is the refused 8080, request 1 the opening on the substitute, request 2 the renewal.
  ASSERT_GE(ports.size(), 3u);
  EXPECT_NE(ports[1], 8080);
  EXPECT_EQ(ports[2], ports[1]) << "the renewal asks for the port the router gave";
  // The lease of 10.15 s less 10 s makes the renewal due 150 ms after the opening; 1 ms is allowed
  // as tolerance.
  EXPECT_GE(times[2] - times[1], 150ms - 1ms) << "not before the router asked for it";
  EXPECT_EQ(service_->ExternalAddressesForMapping(mapping), address);
}

// User and system time of the whole process, all threads together, so a loop in a background task
// shows up too.
platform::Duration CpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto d = [](timeval t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return d(usage.ru_utime) + d(usage.ru_stime);
}

TEST_F(ServiceTest, RouterThatKeepsRefusingRenewalsIsNotAskedInALoop) {
  auto device = std::make_shared<fake::Device>("router");
  AddDevices({device});
  auto mapping = NewMapping(8080, 10s + 30ms);
  service_->AddMapping(mapping);
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingOpened, mapping));
  device->RefuseEverything(true);  // still answers its address, so the registry keeps it

  // The opening has succeeded already, so this failure is the renewal's, due 30 ms after it.
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingFailed, mapping));
  auto cpuBefore = CpuTime();
  std::this_thread::sleep_for(300ms);
  auto cpu = CpuTime() - cpuBefore;
  EXPECT_EQ(device->OpenCalls(), 2u) << "one opening, one renewal; the next try waits 30 s";
  EXPECT_EQ(notices_.Count(ChangeKind::MappingFailed), 1u);
  // A thread spinning through the 300 ms would use about 300 ms of processor time, well over the
  // limit.
  EXPECT_LT(cpu, 100ms) << "the process stays idle while it waits";
  // The entry stays with its passed renewal time; the router is kept.
  EXPECT_EQ(service_->ExternalAddressesForMapping(mapping), std::vector<std::string>{"203.0.113.7:8080"});
  EXPECT_EQ(registry_->Devices().size(), 1u);
}

TEST_F(ServiceTest, FailedRenewalsBackOffDoublingUpToTheLongestPause) {
  service_->SetRenewalBackoff(100ms, 200ms);
  auto device = std::make_shared<fake::Device>("router");
  AddDevices({device});
  auto mapping = NewMapping(8080, 10s + 20ms);
  service_->AddMapping(mapping);
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingOpened, mapping));
  device->RefuseEverything(true);

  // Renewal tries: the first when due, then 100, 200 and 200 ms later. Lower bounds show the
  // doubling; the last pause stays under the next doubling, which shows the cap.
  ASSERT_TRUE(Eventually([&] { return device->OpenCalls() >= 5; }));
  device->RefuseEverything(false);
  auto times = device->OpenTimes();
  std::vector<platform::Duration> pauses = {100ms, 200ms, 200ms};
  // times[0] is the opening and times[1] the first renewal, so pause i runs from times[i + 1] to
  // times[i + 2]; three pauses need five requests.
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_GE(times[i + 2] - times[i + 1], pauses[i] - 1ms) << "pause " << i;
  }
  EXPECT_LT(times[4] - times[3], 400ms) << "the pause stops growing at the longest";
  // Once the router accepts again the mapping is renewed on its port.
  ASSERT_TRUE(notices_.Saw(ChangeKind::MappingRenewed, mapping));
  EXPECT_EQ(service_->ExternalAddressesForMapping(mapping), std::vector<std::string>{"203.0.113.7:8080"});
}

// A router that keeps granting leases that fall due within moments is renewed once on time,
// then waits like a failing one, instead of being asked in a loop.
TEST_F(ServiceTest, RouterGrantingTinyLeasesIsBackedOff) {
  // Far above the 20 ms at which each grant falls due, so the timings below can tell a backed-off
  // renewal from one on time.
  service_->SetRenewalBackoff(400ms, 800ms);
  auto device = std::make_shared<fake::Device>("router");
  AddDevices({device});
  auto mapping = NewMapping(8080, 10s + 20ms);  // every grant is due again 20 ms later
  service_->AddMapping(mapping);
  // The opening, the renewal on time and two that waited. The router accepts them all, so success
  // alone does not reset the pause.
  ASSERT_TRUE(Eventually([&] { return device->OpenCalls() >= 4; }));
  auto times = device->OpenTimes();
  EXPECT_LT(times[1] - times[0], 400ms) << "the first renewal comes on time";
  EXPECT_GE(times[2] - times[1], 400ms - 1ms) << "then it waits";
  EXPECT_GE(times[3] - times[2], 800ms - 1ms) << "longer each time";
  EXPECT_EQ(service_->ExternalAddressesForMapping(mapping), std::vector<std::string>{"203.0.113.7:8080"});
}

TEST_F(ServiceTest, RemoveMappingClosesItAndIgnoresMappingsNeverAdded) {
  auto device = std::make_shared<fake::Device>("router");
  AddDevices({device});

  service_->RemoveMapping(NewMapping(8080));
  Settle();
  EXPECT_EQ(notices_.MappingCount(), 0u);
  EXPECT_TRUE(device->Closed().empty());

  // Passed to AddMapping for this mapping alone, beside the service-wide recorder; both must get
  // the closing notices.
  Notices own;
  auto mapping = NewMapping(8080);
  service_->AddMapping(mapping, own.MappingFunc());
  ASSERT_TRUE(own.Saw(ChangeKind::MappingOpened, mapping));
  service_->RemoveMapping(mapping);
  for (Notices* n : {&notices_, &own}) {
    EXPECT_TRUE(n->Saw(ChangeKind::MappingClosed, mapping));
    EXPECT_TRUE(n->Saw(ChangeKind::MappingRemoved, mapping));
  }
  EXPECT_EQ(device->Closed(), std::vector<std::string>{"203.0.113.7:8080"});
  EXPECT_TRUE(service_->ExternalAddressesForMapping(mapping).empty());
}

TEST_F(ServiceTest, RemoveAllMappingClosesAndRemovesEach) {
  auto device = std::make_shared<fake::Device>("router");
  AddDevices({device});
  auto web = NewMapping(8080);
  auto client = NewMapping(50000, 1h, "vesk.ostrel.client-50000");
  service_->AddMapping(web);
  service_->AddMapping(client);
  ASSERT_TRUE(Eventually([&] { return notices_.Count(ChangeKind::MappingOpened) == 2; }));

  service_->RemoveAllMapping();
  for (auto& m : {web, client}) {
    EXPECT_TRUE(Eventually([&] { return notices_.Count(ChangeKind::MappingClosed, m) == 1; }));
    EXPECT_TRUE(Eventually([&] { return notices_.Count(ChangeKind::MappingRemoved, m) == 1; }));
    EXPECT_TRUE(service_->ExternalAddressesForMapping(m).empty());
  }
  auto closed = device->Closed();
  // The order of closing is not fixed. Sorted as text, port 50000 comes before 8080, because '5'
  // is less than '8'.
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"203.0.113.7:50000", "203.0.113.7:8080"}));
  Settle();
  EXPECT_EQ(notices_.Count(ChangeKind::MappingFailed), 0u);
}

TEST(MappingTest, Equal) {
  auto base = NewMapping(8080);
  auto v4 = boost::asio::ip::make_address("192.0.2.1");
  // The same host written as an IPv6 address; the two address objects differ in Boost, yet Equal
  // must treat them as one.
  auto mapped = boost::asio::ip::make_address("::ffff:192.0.2.1");
  // Sets each field separately; NewMapping fixes the protocol and address and ties the two ports
  // together.
  auto make = [](std::string protocol, std::optional<igd::IP> ip, int internal, int external, std::string description,
                 platform::Duration lease) {
    return std::make_shared<nat::Mapping>(protocol, ip, internal, external, description, lease);
  };
  auto withFunc = NewMapping(8080);
  withFunc->SetDesiredExternalPortFunc(nat::PreferencedPredictableRandomPortSequence("/srv", 8080));

  struct Case {
    const char* name;
    std::shared_ptr<nat::Mapping> a, b;
    bool equal;
  };
  // The unequal rows that have a second mapping each differ from base in one field, so a failing
  // name points at that field's comparison.
  for (const Case& c : {
           Case{"same object", base, base, true},
           Case{"no other", base, nullptr, false},
           Case{"same fields", base, NewMapping(8080), true},
           Case{"port function ignored", base, withFunc, true},
           Case{"protocol", base, make("UDP", std::nullopt, 8080, 8080, "Vesk Ostrel", 1h), false},
           Case{"internal port", base, make("TCP", std::nullopt, 8081, 8080, "Vesk Ostrel", 1h), false},
           Case{"external port", base, make("TCP", std::nullopt, 8080, 9000, "Vesk Ostrel", 1h), false},
           Case{"description", base, NewMapping(8080, 1h, "other"), false},
           Case{"duration", base, NewMapping(8080, 30min), false},
           Case{"address and none", base, make("TCP", v4, 8080, 8080, "Vesk Ostrel", 1h), false},
           Case{"v4 and its mapped form", make("TCP", v4, 8080, 8080, "x", 1h), make("TCP", mapped, 8080, 8080, "x", 1h),
                true},
       }) {
    EXPECT_EQ(c.a->Equal(c.b), c.equal) << c.name;
    // Equality must hold both ways round; with null on one side there is no object to call.
    if (c.b) {
      EXPECT_EQ(c.b->Equal(c.a), c.equal) << c.name << " (reversed)";
    }
  }
}

}  // namespace
