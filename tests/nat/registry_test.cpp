/*
 * Drives an igd::Registry with scripted sources and fake devices and checks which devices it
 * keeps, which notices it sends and when it asks a device again. A typical test scripts
 * fake::Sources and calls Discover, or puts devices in through fake::AddDevices, then polls with
 * Eventually, because notices and re-checks run as tasks beside the test. The source script is
 * shared between tests, so the fixture clears it before and after each one. To show that something
 * does not happen, a test waits a short fixed time first.
 */
#include "igd/registry.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "fakes.hpp"

namespace {

using namespace std::chrono_literals;
using fake::Eventually;
using igd::ChangeKind;

struct Event {
  ChangeKind kind;
  std::shared_ptr<igd::Device> device;
};

// Records every notice of one registry.
class Recorder {
 public:
  // The callback captures this, so a Recorder must stay where it is while subscribed; its mutex
  // member already makes it neither copyable nor movable.
  explicit Recorder(igd::Registry& registry) {
    cancel_ = registry.RegisterOnChange([this](igd::Registry&, ChangeKind kind, const std::shared_ptr<igd::Device>& d) {
      std::lock_guard lock(mutex_);
      events_.push_back({kind, d});
    });
  }
  // Without this a registry that outlives the recorder would go on calling into a destroyed
  // object.
  ~Recorder() { cancel_(); }
  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Search state notices are left out by default, so device notices can be compared as an exact
  // list.
  std::vector<ChangeKind> Kinds(bool withSearch = false) {
    std::vector<ChangeKind> kinds;
    for (auto& e : Events())
      if (withSearch || e.kind != ChangeKind::SearchStateChanged) kinds.push_back(e.kind);
    return kinds;
  }
  size_t Count(ChangeKind kind) {
    auto k = Kinds(true);
    return std::count(k.begin(), k.end(), kind);
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  igd::CancelFunc cancel_;
};

// Notices run as tasks: give any stragglers a moment before checking that nothing else came.
void Settle() { std::this_thread::sleep_for(30ms); }

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Sources::Get().Set(nullptr); }
  // Scripts capture locals of the test body by reference; once the body has ended, a search must
  // not reach them.
  void TearDown() override { fake::Sources::Get().Set(nullptr); }
  std::shared_ptr<igd::Registry> registry_ = igd::NewRegistry();
};

TEST_F(RegistryTest, NeverSearchedRegistryIsEmpty) {
  EXPECT_EQ(registry_->State(), igd::SearchState::NotSearched);
  EXPECT_TRUE(registry_->Devices().empty());
}

TEST_F(RegistryTest, SearchAnnouncesStatesAndKeepsFirstOfDuplicateIDs) {
  Recorder recorder(*registry_);
  auto a = std::make_shared<fake::Device>("dev-1");
  auto b = std::make_shared<fake::Device>("dev-1");  // another object, same ID
  auto c = std::make_shared<fake::Device>("dev-2");
  // Both sources report dev-1; the first one handed in stays.
  fake::Sources::Get().Set([&](auto&, auto& sink) { sink(a), sink(c); }, [&](auto&, auto& sink) { sink(b); });
  registry_->Discover(platform::Context::Background());

  // Read without polling: Discover returns after its search has ended, whereas the notices may
  // still be on their way.
  EXPECT_EQ(registry_->State(), igd::SearchState::SearchFinished);
  ASSERT_TRUE(Eventually([&] { return recorder.Count(ChangeKind::DeviceAdded) == 2; }));
  ASSERT_TRUE(Eventually([&] { return recorder.Count(ChangeKind::SearchStateChanged) == 2; }));
  auto devices = registry_->Devices();
  ASSERT_EQ(devices.size(), 2u);
  // Whether a or b came first is left open. Whichever was announced must be the same object that
  // Devices returns, so pointers are compared, not IDs.
  for (auto& e : recorder.Events()) {
    if (e.kind == ChangeKind::DeviceAdded && e.device->ID() == "dev-1") {
      EXPECT_TRUE(std::find(devices.begin(), devices.end(), e.device) != devices.end())
          << "the announced device is the one kept";
    }
  }

  // A second, overlapping pair of searches finds the same IDs again: nothing new is announced.
  fake::Sources::Get().Set([&](auto&, auto& sink) { sink(b), sink(c); });
  auto other = std::async(std::launch::async, [&] { registry_->Discover(platform::Context::Background()); });
  registry_->Discover(platform::Context::Background());
  other.get();
  Settle();
  EXPECT_EQ(recorder.Count(ChangeKind::DeviceAdded), 2u);
  EXPECT_EQ(registry_->Devices().size(), 2u);
  EXPECT_EQ(registry_->State(), igd::SearchState::SearchFinished);
}

TEST_F(RegistryTest, DeviceHandedInAfterItsSearchEndedIsDropped) {
  // A copy of the sink is carried out of the search and called after Discover has returned, which
  // is how a slow source would behave.
  igd::DeviceSink kept;
  fake::Sources::Get().Set([&](auto&, auto& sink) { kept = sink; });
  registry_->Discover(platform::Context::Background());
  kept(std::make_shared<fake::Device>("late"));
  EXPECT_TRUE(registry_->Devices().empty());
}

// What a re-check does with the device's answer.
struct RecheckCase {
  const char* name;
  bool fail;               // the external-address query fails
  const char* externalIP;  // otherwise its answer
  // In ascending enum order, because the received notices are sorted before the comparison.
  std::vector<ChangeKind> notices;
  // Also decides the second report's effect: a kept device is asked again, which makes 2 queries
  // in all, while a removed one stays at 1.
  bool kept;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const RecheckCase& c, std::ostream* os) { *os << c.name; }

class RecheckTest : public RegistryTest, public ::testing::WithParamInterface<RecheckCase> {};

TEST_P(RecheckTest, ReportErrorRechecksTheDevice) {
  const auto& c = GetParam();
  auto device = std::make_shared<fake::Device>("router");
  fake::AddDevices(*registry_, {device});
  Recorder recorder(*registry_);
  device->FailExternalIP(c.fail);
  device->SetExternalIP(c.externalIP);

  registry_->ReportError(device, platform::Error("timeout"));
  // For a device that answers well no notice is expected, so the query count is the one sign that
  // the re-check took place.
  ASSERT_TRUE(Eventually([&] { return device->ExternalIPCalls() == 1; }));
  if (!c.notices.empty()) {
    ASSERT_TRUE(Eventually([&] { return recorder.Kinds().size() == c.notices.size(); }));
  }
  // The wait above ends at the expected number; this pause lets a surplus notice arrive and fail
  // the comparison.
  Settle();
  auto kinds = recorder.Kinds();
  std::sort(kinds.begin(), kinds.end());  // notices come in no guaranteed order
  EXPECT_EQ(kinds, c.notices);
  EXPECT_EQ(registry_->Devices().size(), c.kept ? 1u : 0u);

  // A device that is no longer registered is not asked again.
  registry_->ReportError(device, platform::Error("timeout"));
  Settle();
  EXPECT_EQ(device->ExternalIPCalls(), c.kept ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RecheckTest,
    ::testing::Values(
        RecheckCase{"Fails", true, "203.0.113.7", {ChangeKind::DeviceFailed, ChangeKind::DeviceRemoved}, false},
        RecheckCase{"AnswersUnspecifiedV4", false, "0.0.0.0", {ChangeKind::DeviceRemoved}, false},
        RecheckCase{"AnswersUnspecifiedV6", false, "::", {ChangeKind::DeviceRemoved}, false},
        RecheckCase{"AnswersNothing", false, "", {ChangeKind::DeviceRemoved}, false},
        RecheckCase{"AnswersAnAddress", false, "203.0.113.9", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A host answering searches with ever new devices fills only its own share; other hosts'
// devices still get in up to the total, and a removed device frees its place.
TEST_F(RegistryTest, DevicesAreCappedPerAnnouncingAddressAndInTotal) {
  std::vector<std::shared_ptr<igd::Device>> flood;
  for (int i = 0; i < 1000; ++i) {
    auto d = std::make_shared<fake::Device>("flood-" + std::to_string(i));
    d->SetOrigin("192.0.2.66");
    flood.push_back(d);
  }
  fake::AddDevices(*registry_, flood);
  EXPECT_EQ(registry_->Devices().size(), igd::kMaxDevicesPerOrigin);

  std::vector<std::shared_ptr<igd::Device>> others;
  for (int i = 0; i < 100; ++i) others.push_back(std::make_shared<fake::Device>("router-" + std::to_string(i)));
  fake::AddDevices(*registry_, others);
  auto kept = registry_->Devices();
  // Holds if the 100 further devices at least fill the gap between the per-origin limit and the
  // total, so raising kMaxDevices can call for a longer list.
  ASSERT_EQ(kept.size(), igd::kMaxDevices);
  // The flood still has its full share: later devices took free places and pushed none of it out.
  // The cast matches the signed result of count_if.
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](auto& d) { return d->Origin() == "192.0.2.66"; }),
            static_cast<long>(igd::kMaxDevicesPerOrigin));

  // The first flooding device stops answering and is removed: one more device fits.
  auto gone = std::static_pointer_cast<fake::Device>(flood[0]);
  gone->FailExternalIP(true);
  registry_->ReportError(gone, platform::Error("timeout"));
  ASSERT_TRUE(Eventually([&] { return registry_->Devices().size() == igd::kMaxDevices - 1; }));
  // Three devices are offered for one place. flood[500] is expected to get it, as its origin and
  // the total are both one short after the removal; others[99] then finds the registry full.
  fake::AddDevices(*registry_, {flood[1], flood[500], others[99]});
  EXPECT_EQ(registry_->Devices().size(), igd::kMaxDevices);
  kept = registry_->Devices();
  EXPECT_NE(std::find(kept.begin(), kept.end(), flood[500]), kept.end());
}

TEST_F(RegistryTest, ReportErrorsByDeviceIDLogsUnknownDevicesOnceAndRechecksKnownOnes) {
  auto device = std::make_shared<fake::Device>("known");
  fake::AddDevices(*registry_, {device});

  testing::internal::CaptureStderr();
  registry_->ReportErrorsByDeviceID({});
  registry_->ReportErrorsByDeviceID({{"known", platform::Error("refused")}, {"gone", platform::Error("refused")}});
  // Kept in a variable and checked after the capture is closed: a failing ASSERT here would return
  // with stderr still captured.
  bool rechecked = Eventually([&] { return device->ExternalIPCalls() == 1; });
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(rechecked);
  std::regex line(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] Errors reported against unknown devices; likely )"
                  R"(they have already been removed\.\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 1) << log;
}

TEST_F(RegistryTest, CancelRemovesOnlyItsOwnSubscriberAndIsSafeToRepeat) {
  std::atomic<int> first{0}, second{0};
  auto cancelFirst = registry_->RegisterOnChange([&](auto&, auto, auto&) { ++first; });
  auto cancelSecond = registry_->RegisterOnChange([&](auto&, auto, auto&) { ++second; });
  cancelFirst();
  cancelFirst();  // must not remove the second subscriber
  registry_->Discover(platform::Context::Background());
  ASSERT_TRUE(Eventually([&] { return second == 2; }));
  Settle();
  EXPECT_EQ(first, 0);
  cancelSecond();

  // A cancel function outliving its registry does nothing.
  registry_.reset();
  cancelSecond();
}

TEST_F(RegistryTest, SubscriberCanCancelItselfFromInside) {
  std::atomic<int> calls{0};
  std::atomic<bool> cancelled{false};
  // The callback must call a function that does not exist until RegisterOnChange has returned, so
  // it captures a shared holder that is filled in afterwards.
  auto cancel = std::make_shared<igd::CancelFunc>();
  std::mutex setting;  // the subscriber may run before RegisterOnChange has returned
  {
    std::lock_guard lock(setting);
    *cancel = registry_->RegisterOnChange([&, cancel](auto&, auto, auto&) {
      ++calls;
      std::lock_guard lock(setting);
      (*cancel)();
      (*cancel)();
      // Reached once both cancels have returned, so a deadlock shows as this flag staying false.
      cancelled = true;
    });
  }
  registry_->Discover(platform::Context::Background());
  ASSERT_TRUE(Eventually([&] { return cancelled.load(); })) << "cancel from inside the subscriber deadlocked";
  Settle();
  // How many notices the first search delivered is left open; what counts is that the next search
  // adds none.
  int seen = calls;
  registry_->Discover(platform::Context::Background());
  Settle();
  EXPECT_EQ(calls, seen);
}

TEST_F(RegistryTest, RecheckQueryRunsOutsideTheRegistryLock) {
  auto hanging = std::make_shared<fake::Device>("hanging");
  auto other = std::make_shared<fake::Device>("other");
  fake::AddDevices(*registry_, {hanging, other});
  hanging->Hang(true);
  registry_->ReportError(hanging, platform::Error("timeout"));
  // The query has to be under way first, or the work below could finish before it and prove
  // nothing.
  ASSERT_TRUE(Eventually([&] { return hanging->Hanging(); }));

  // Readers, subscribers and additions go on while the router does not answer.
  auto work = std::async(std::launch::async, [&] {
    auto cancel = registry_->RegisterOnChange([](auto&, auto, auto&) {});
    cancel();
    fake::AddDevices(*registry_, {std::make_shared<fake::Device>("third")});
    return registry_->Devices().size();
  });
  ASSERT_EQ(work.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(work.get(), 3u);

  // Re-checks run one at a time: the second waits for the first.
  other->FailExternalIP(true);
  registry_->ReportError(other, platform::Error("timeout"));
  Settle();
  EXPECT_EQ(other->ExternalIPCalls(), 0);
  hanging->Hang(false);
  // hanging answers in the end and stays; other is then asked, fails and is removed, so 3 devices
  // become 2.
  ASSERT_TRUE(Eventually([&] { return registry_->Devices().size() == 2; }));
}

TEST_F(RegistryTest, RepeatedSearchPausesGrow) {
  struct Case {
    bool withDevice;
    platform::Duration first, longest;
    std::vector<platform::Duration> pauses;
  };
  // Without a device the pause doubles from 60 to 120 and 240 ms, and the next, 480, is cut to
  // 240. With one it grows fourfold, 10, 40, 160 ms; the limit of 200 is not reached.
  for (const Case& c : {Case{false, 60ms, 240ms, {60ms, 120ms, 240ms, 240ms}}, Case{true, 10ms, 200ms, {10ms, 40ms, 160ms}}}) {
    SCOPED_TRACE(c.withDevice ? "devices known" : "no device");
    auto registry = igd::NewRegistry();
    std::mutex mutex;
    std::vector<platform::TimePoint> starts;
    auto device = std::make_shared<fake::Device>("router");
    fake::Sources::Get().Set([&](auto&, auto& sink) {
      {
        std::lock_guard lock(mutex);
        starts.push_back(platform::Clock::now());
      }
      if (c.withDevice) sink(device);
    });
    auto count = [&] {
      std::lock_guard lock(mutex);
      return starts.size();
    };
    auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
    auto begin = platform::Clock::now();
    registry->DiscoverAtIntervals(ctx, c.first, c.longest);
    ASSERT_TRUE(Eventually([&] { return count() >= c.pauses.size(); }));
    cancel();
    size_t seen = count();
    std::this_thread::sleep_for(c.first * 2);
    // The script refers to locals of this loop pass, so it is taken out before they go.
    fake::Sources::Get().Set(nullptr);
    EXPECT_EQ(count(), seen) << "no search after the context ended";

    std::lock_guard lock(mutex);
    auto last = begin;
    for (size_t i = 0; i < c.pauses.size(); ++i) {
      auto pause = starts[i] - last;
      // Lower bounds show the growth (x4 with devices is at least twice x2); without devices
      // an upper bound at the next doubling tells x2 from x4 and shows the cap, with room
      // for a busy machine's lateness.
      EXPECT_GE(pause, c.pauses[i] - 1ms) << "pause " << i;
      // The second pause must lie between 119 and 240 ms, which fourfold growth would miss; the
      // fourth must stay under 480, which an uncapped doubling would reach.
      if (!c.withDevice && i > 0) { EXPECT_LT(pause, c.pauses[i] * 2) << "pause " << i; }
      last = starts[i];
    }
  }
}

TEST_F(RegistryTest, DuplicateSourceRegistrationWarnsAndKeepsTheFirst) {
  testing::internal::CaptureStderr();
  igd::Register("Twice", [](auto&, auto&) { return platform::Error("first"); });
  igd::Register("Twice", [](auto&, auto&) { return platform::Error("second"); });
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" [WARNING] Duplicate registration of NAT source discovery 'Twice'; likely unintended "
                     "duplicate import of igd.Device.\n"),
            std::string::npos)
      << log;

  EXPECT_EQ(igd::SupportedProtocols(), (std::vector<std::string>{"FakeA", "FakeB", "Twice"}));
  for (auto& [name, discover] : igd::Sources()) {
    if (name == "Twice") {
      // Calling the source tells which of the two was kept; both ignore their arguments, so a null
      // sink will do.
      EXPECT_EQ(discover(platform::Context::Background(), nullptr).text(), "first");
    }
  }
}

TEST_F(RegistryTest, SharedRegistryIsMadeOnceAndSearches) {
  // Has to be in place before any of the calls below can start the search.
  igd::DiscoverMin = 0s;  // one search only
  std::vector<std::future<std::shared_ptr<igd::Registry>>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [] { return igd::SharedRegistry(); }));
  auto shared = igd::SharedRegistry();
  for (auto& c : callers) EXPECT_EQ(c.get(), shared);
  EXPECT_TRUE(Eventually([&] { return shared->State() == igd::SearchState::SearchFinished; }));
}

}  // namespace
