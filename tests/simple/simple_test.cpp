/*
 * Exercises opening router ports through a NAT service, from the default mapping up to the
 * process-wide helpers that open and close ports. Fake devices placed in a registry stand in for
 * routers, and contexts with a time limit bound the direct calls. Open gathers the address, the
 * error and the elapsed time, so a test can tell an answer brought by a notice from one forced by
 * the deadline. The last tests use the shared service and registry, whose state outlives a single
 * test.
 */
#include "simple/simple.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes.hpp"
#include "nat/default_mapping.hpp"
#include "open_port.hpp"

namespace {

using namespace std::chrono_literals;

// The cancel function goes out through `cancel`, which must not be null, because the caller
// decides when the context ends early.
platform::Context Within(platform::Duration span, platform::Context::CancelFunc* cancel) {
  auto [ctx, stop] = platform::Context::WithTimeout(platform::Context::Background(), span);
  *cancel = stop;
  return ctx;
}

TEST(DefaultMapping, DescribesTheProgramAndThePort) {
  auto mapping = nat::NewDefaultMapping(50000);
  auto fields = mapping->Snapshot();
  // The description joins the program's name and the port, so this expectation depends on the test
  // binary being called simple_test.
  EXPECT_EQ(fields.description, "simple_test-50000");
  EXPECT_EQ(fields.protocol, "TCP");
  EXPECT_FALSE(fields.optionalIP.has_value());
  EXPECT_EQ(fields.internalPort, 50000);
  EXPECT_EQ(fields.desiredExternalPort, 50000);
  EXPECT_EQ(fields.duration, std::chrono::hours(1));
  // No port function: a refused port is not replaced by another.
  EXPECT_EQ(mapping->nextDesiredExternalPort(nullptr, {50000}, platform::Error("taken")), -1);
  // Equality goes by content: a separately built mapping for the same port counts as the same one,
  // which the test of a repeated open relies on.
  EXPECT_TRUE(nat::NewDefaultMapping(50000)->Equal(mapping));
}

struct Outcome {
  std::string address;
  platform::Error error;
  platform::Duration took{};
};

Outcome Open(nat::Service& service, int port, platform::Duration wait) {
  // The clock starts before the context's deadline is set, so `took` never undercounts it.
  auto start = platform::Clock::now();
  platform::Context::CancelFunc cancel;
  auto ctx = Within(wait, &cancel);
  Outcome outcome;
  outcome.address = simple::OpenPortOnService(service, ctx, port, &outcome.error);
  outcome.took = platform::Clock::now() - start;
  cancel();
  return outcome;
}

TEST(OpenPort, AnswersWithTheRoutersAddressOrItsFailure) {
  struct Case {
    const char* name;
    bool refuse;
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"opened", false, "203.0.113.7:4100", ""},
      {"refused", true, "", "Unable to open port 4100. NAT returned an error; likely port collision."},
  };
  for (const auto& c : cases) {
    auto registry = igd::NewRegistry();
    auto device = std::make_shared<fake::Device>("router");
    // The refusal is set before the service exists, so no attempt can succeed first.
    device->RefuseEverything(c.refuse);
    fake::AddDevices(*registry, {device});
    auto service = nat::NewService(registry);
    Outcome outcome = Open(*service, 4100, 2s);
    EXPECT_EQ(outcome.address, c.address) << c.name;
    EXPECT_EQ(outcome.error.text(), c.error) << c.name;
    // The 1 s limit lies well below the 2 s context, so an answer that waited for the deadline
    // would fail here even with the right text.
    EXPECT_LT(outcome.took, 1s) << c.name << ": the answer comes with the notice, not at the deadline";
  }
}

TEST(OpenPort, WithoutRouterEndsWithTheContextsError) {
  auto service = nat::NewService(igd::NewRegistry());
  Outcome outcome = Open(*service, 4101, 150ms);
  EXPECT_EQ(outcome.address, "");
  EXPECT_EQ(outcome.error.text(), platform::kDeadlineExceeded);
  EXPECT_GE(outcome.took, 150ms);

  platform::Context::CancelFunc cancel;
  auto ctx = Within(10s, &cancel);
  // The context is already over when the port is requested, so the error must name the
  // cancellation and not the 10 s limit.
  cancel();
  platform::Error error;
  EXPECT_EQ(simple::OpenPortOnService(*service, ctx, 4102, &error), "");
  EXPECT_EQ(error.text(), platform::kContextCanceled);
}

TEST(OpenPort, ARouterFoundWhileWaitingAnswers) {
  auto registry = igd::NewRegistry();
  auto service = nat::NewService(registry);
  // The router appears about 100 ms into a wait of up to 3 s, so the call has to pick up a device
  // that was not there when it began.
  std::thread later([registry] {
    std::this_thread::sleep_for(100ms);
    fake::AddDevices(*registry, {std::make_shared<fake::Device>("late", "198.51.100.9")});
  });
  Outcome outcome = Open(*service, 4103, 3s);
  later.join();
  EXPECT_FALSE(outcome.error) << outcome.error.text();
  EXPECT_EQ(outcome.address, "198.51.100.9:4103");
}

TEST(OpenPort, ASuccessThatRacesAFailureWins) {
  // One pass over two routers: one refuses, one opens. Their two notices race; the answer
  // must be the opened address every time.
  for (int round = 0; round < 25; ++round) {
    auto registry = igd::NewRegistry();
    auto refusing = std::make_shared<fake::Device>("a-refusing");
    refusing->RefuseEverything(true);
    auto opening = std::make_shared<fake::Device>("b-opening", "198.51.100.20");
    fake::AddDevices(*registry, {refusing, opening});
    auto service = nat::NewService(registry);
    // Each round has its own port, 4200 to 4224, and a new registry and service, so no mapping
    // from an earlier round can answer for this one.
    Outcome outcome = Open(*service, 4200 + round, 2s);
    ASSERT_FALSE(outcome.error) << "round " << round << ": " << outcome.error.text();
    ASSERT_EQ(outcome.address, "198.51.100.20:" + std::to_string(4200 + round));
  }
}

TEST(OpenPort, ASecondCallForTheSamePortWaitsOutItsContext) {
  auto registry = igd::NewRegistry();
  auto device = std::make_shared<fake::Device>("router");
  fake::AddDevices(*registry, {device});
  auto service = nat::NewService(registry);
  ASSERT_EQ(Open(*service, 4300, 2s).address, "203.0.113.7:4300");
  // The mapping is open already, so no new notice comes and the call ends with its 200 ms,
  // although the port itself works.
  Outcome second = Open(*service, 4300, 200ms);
  EXPECT_EQ(second.error.text(), platform::kDeadlineExceeded);
  EXPECT_EQ(device->OpenCalls(), 1u) << "the equal mapping is not opened again";
}

TEST(SharedService, OneServiceForConcurrentFirstCallers) {
  std::vector<std::shared_ptr<nat::Service>> seen(8);
  std::vector<std::thread> callers;
  for (auto& slot : seen) callers.emplace_back([&slot] { slot = simple::SharedService(); });
  for (auto& t : callers) t.join();
  // This comparison would also hold if every slot were null, which is why the check after it is
  // needed.
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  ASSERT_NE(seen.front(), nullptr);
}

TEST(SharedService, CloseAllClosesOnEveryRouterAndForgets) {
  // The shared registry of this test process has only the fake sources: nothing leaves it.
  auto registry = igd::SharedRegistry();
  auto a = std::make_shared<fake::Device>("close-a", "198.51.100.1");
  auto b = std::make_shared<fake::Device>("close-b", "198.51.100.2");
  fake::AddDevices(*registry, {a, b});
  auto service = simple::SharedService();
  ASSERT_TRUE(fake::Eventually([&] { return registry->Devices().size() >= 2; }));
  platform::Error error;
  std::string address = simple::OpenNATPort(4400, &error);
  ASSERT_FALSE(error) << error.text();
  // Either router may answer first, so both addresses are accepted; the next wait then makes sure
  // the mapping is open on both before it is closed.
  EXPECT_TRUE(address == "198.51.100.1:4400" || address == "198.51.100.2:4400") << address;
  ASSERT_TRUE(fake::Eventually([&] { return service->ExternalAddressesForMapping(nat::NewDefaultMapping(4400)).size() == 2; }));

  simple::CloseAllNATPorts();
  EXPECT_EQ(a->Closed(), std::vector<std::string>{"198.51.100.1:4400"});
  EXPECT_EQ(b->Closed(), std::vector<std::string>{"198.51.100.2:4400"});
  EXPECT_TRUE(service->ExternalAddressesForMapping(nat::NewDefaultMapping(4400)).empty());
}

}  // namespace
