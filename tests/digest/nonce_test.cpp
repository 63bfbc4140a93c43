#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "digest/nonce.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SimpleNonce, ValuesAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto [nonce, error] = digest::NewSimpleNonce();
    ASSERT_FALSE(error);
    ASSERT_TRUE(std::regex_match(nonce->Value(), std::regex("[0-9a-f]{16}"))) << nonce->Value();
    seen.insert(nonce->Value());
    EXPECT_EQ(nonce->Next(), nullptr);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Each count once, in any order; the history is bounded: past the limit and the grace uses
// the nonce is stale and accepts nothing more.
TEST(SimpleNonce, CountsOnceAndHistoryIsBounded) {
  digest::SimpleNonce nonce("0123456789abcdef");
  EXPECT_TRUE(nonce.AcceptCounter(5));
  EXPECT_TRUE(nonce.AcceptCounter(1));
  EXPECT_FALSE(nonce.AcceptCounter(5));
  const std::uint32_t total = digest::SimpleNonce::kCounterLimit + digest::SimpleNonce::kGraceUses + 1;
  std::uint32_t accepted = 2;
  for (std::uint32_t n = 100; accepted < total; ++n, ++accepted) {
    ASSERT_FALSE(nonce.Stale()) << accepted;
    ASSERT_TRUE(nonce.AcceptCounter(n)) << accepted;
  }
  EXPECT_TRUE(nonce.Stale());
  EXPECT_FALSE(nonce.AcceptCounter(999999));
}

TEST(SimpleNonce, ExpireTakesGraceUses) {
  digest::SimpleNonce nonce("0123456789abcdef");
  nonce.Expire();
  for (int i = 0; i < digest::SimpleNonce::kGraceUses - 1; ++i) {
    EXPECT_FALSE(nonce.Stale());
    nonce.Expire();
  }
  EXPECT_FALSE(nonce.Stale());
  nonce.Expire();
  EXPECT_TRUE(nonce.Stale());
}

class FakeClock {
 public:
  std::function<platform::TimePoint()> Function() {
    return [this] { return now_; };
  }
  void Advance(platform::Duration d) { now_ += d; }
  void Set(platform::TimePoint t) { now_ = t; }

 private:
  platform::TimePoint now_ = platform::TimePoint{} + 1000h;
};

std::shared_ptr<digest::Nonce> Make(const std::string& value) {
  return std::make_shared<digest::SimpleNonce>(value);
}

bool Found(digest::NonceStore& store, const std::string& value) {
  auto [nonce, found, error] = store.Lookup(value);
  EXPECT_FALSE(error);
  EXPECT_EQ(found, nonce != nullptr);
  return found;
}

TEST(SimpleNonceStore, GenerationsRotateWithTime) {
  FakeClock clock;
  digest::SimpleNonceStore store({.expiration_interval = 5s, .generation_limit = 100, .now = clock.Function()});
  ASSERT_FALSE(store.Add(Make("used")));
  ASSERT_FALSE(store.Add(Make("unused")));
  EXPECT_TRUE(Found(store, "used"));

  clock.Advance(6s);
  EXPECT_TRUE(Found(store, "used"));  // rotation: from the elderly generation back to the current one
  clock.Advance(6s);
  EXPECT_FALSE(Found(store, "unused"));  // dropped at the second rotation after it was added
  EXPECT_TRUE(Found(store, "used"));
  EXPECT_FALSE(Found(store, "never added"));

  // Add rotates too, so an idle store does not keep old nonces alive.
  clock.Advance(6s);
  ASSERT_FALSE(store.Add(Make("a")));
  clock.Advance(6s);
  ASSERT_FALSE(store.Add(Make("b")));
  EXPECT_FALSE(Found(store, "used"));
  EXPECT_EQ(store.Size(), 2u);  // "a" (elderly) and "b"
}

TEST(SimpleNonceStore, ClockGoingBackRotates) {
  FakeClock clock;
  digest::SimpleNonceStore store({.expiration_interval = 5s, .generation_limit = 100, .now = clock.Function()});
  ASSERT_FALSE(store.Add(Make("n")));
  clock.Advance(-1h);
  EXPECT_TRUE(Found(store, "n"));  // rotated once, found among the elderly
  clock.Advance(-1h);
  EXPECT_TRUE(Found(store, "n"));  // it had moved back into the current generation
  clock.Advance(-1h);
  ASSERT_FALSE(store.Add(Make("m")));
  clock.Advance(-1h);
  EXPECT_FALSE(Found(store, "n"));
}

TEST(SimpleNonceStore, FullGenerationStartsTheNextOne) {
  FakeClock clock;
  digest::SimpleNonceStore store({.expiration_interval = 5s, .generation_limit = 3, .now = clock.Function()});
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(store.Add(Make("n" + std::to_string(i))));
    EXPECT_LE(store.Size(), 6u);
  }
  EXPECT_TRUE(Found(store, "n9"));
  EXPECT_TRUE(Found(store, "n6"));  // one generation back
  EXPECT_FALSE(Found(store, "n0"));
  EXPECT_LE(store.Size(), 6u);
}

}  // namespace
