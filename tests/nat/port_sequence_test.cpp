#include "nat/port_sequence.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "port_random.hpp"

namespace {

// The values below were computed by a separate implementation of the same arithmetic; they
// must never change, or sites land on other substitute ports after an update.

TEST(PortRandomTest, HashIsSigned64BitFnv1a) {
  EXPECT_EQ(nat::hash(""), static_cast<std::int64_t>(0xcbf29ce484222325ull));
  EXPECT_EQ(nat::hash("a"), static_cast<std::int64_t>(0xaf63dc4c8601ec8cull));
  EXPECT_EQ(nat::hash("foobar"), static_cast<std::int64_t>(0x85944171f73967e8ull));
  EXPECT_EQ(nat::hash("NAT-PMP@192.168.1.1"), -3036499863808399093);
}

TEST(PortRandomTest, GeneratorAndBoundedDrawAreFixed) {
  nat::PortRandom zero(0);
  EXPECT_EQ(zero.Next(), 0x99ec5f36cb75f2b4ull);
  EXPECT_EQ(zero.Next(), 0xbf6e1f784956452aull);
  EXPECT_EQ(zero.Next(), 0x1a5f849d4933e6e0ull);

  nat::PortRandom seeded(12345);
  std::vector<std::uint64_t> draws;
  for (int i = 0; i < 5; ++i) draws.push_back(seeded.Below(64511));
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{13730, 44115, 2355, 60547, 57432}));
}

std::vector<int> Walk(const nat::DesiredPortFunc& next, const std::string& deviceID, std::vector<int> failed,
                      size_t count) {
  auto device = std::make_shared<fake::Device>(deviceID);
  nat::Mapping mapping("TCP", std::nullopt, 8080, 8080, "Vesk Ostrel", std::chrono::hours(1));
  std::vector<int> answers;
  for (size_t i = 0; i < count; ++i) {
    int port = next(mapping, device, failed, platform::Error("refused"));
    answers.push_back(port);
    failed.push_back(port);
  }
  return answers;
}

TEST(PortSequenceTest, SequenceIsFixedPerSiteAndRouter) {
  auto sequence = nat::PredictableRandomPortSequence("/srv/site", 8080);
  EXPECT_EQ(Walk(sequence, "NAT-PMP@192.168.1.1", {}, 9),
            (std::vector<int>{31009, 25595, 55003, 40965, 8681, 47858, 46732, 45793, 58015}));
  EXPECT_EQ(Walk(sequence, "NAT-PMP@192.168.1.2", {}, 3), (std::vector<int>{3757, 12294, 28322}));
  EXPECT_EQ(Walk(nat::PredictableRandomPortSequence("/srv/other", 8080), "NAT-PMP@192.168.1.1", {}, 3),
            (std::vector<int>{21086, 8734, 41227}));
  // Ports that failed for another reason are skipped, the rest of the walk is unchanged.
  EXPECT_EQ(Walk(sequence, "NAT-PMP@192.168.1.1", {25595}, 2), (std::vector<int>{31009, 55003}));
}

TEST(PortSequenceTest, PreferredPortComesFirstWhateverItIs) {
  for (int preferred : {80, 8080, 65535}) {
    auto next = nat::PreferencedPredictableRandomPortSequence("/srv/site", preferred);
    auto walk = Walk(next, "NAT-PMP@192.168.1.1", {}, 3);
    EXPECT_EQ(walk[0], preferred);
    // After that the plain sequence, with the preferred port counted among the failed.
    EXPECT_EQ(std::vector<int>(walk.begin() + 1, walk.end()),
              Walk(nat::PredictableRandomPortSequence("/srv/site", preferred), "NAT-PMP@192.168.1.1", {preferred}, 2));
  }
  // For this identifier the sequence starts with the preferred port itself: its second member follows.
  auto rigged = nat::PreferencedPredictableRandomPortSequence("/srv/site-179395", 8080);
  EXPECT_EQ(Walk(rigged, "NAT-PMP@192.168.1.1", {}, 3), (std::vector<int>{8080, 39639, 8646}));
}

TEST(PortSequenceTest, AnswersStayInRangeAndAvoidFailedPorts) {
  auto sequence = nat::PredictableRandomPortSequence("/srv/site", 8080);
  auto walk = Walk(sequence, "router", {}, 500);
  std::set<int> distinct(walk.begin(), walk.end());
  EXPECT_EQ(distinct.size(), walk.size());
  for (int port : walk) {
    EXPECT_GE(port, 1024);
    EXPECT_LE(port, 65534);
  }
}

}  // namespace
