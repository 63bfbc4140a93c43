/*
 * Checks one-shot timers against the real clock: a timer fires once its delay has passed, and Stop
 * tells whether it came in time to prevent the work. Results cross threads through promises with
 * bounded waits, so a callback that does not come fails the test instead of hanging it.
 */
#include "platform/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::Clock;

TEST(Timer, FiresOnceNotBeforeItsTime) {
  const auto start = Clock::now();
  std::promise<Clock::time_point> fired;
  auto timer = platform::Timer::AfterFunc(25ms, [&] { fired.set_value(Clock::now()); });
  auto when = fired.get_future();
  ASSERT_EQ(when.wait_for(2s), std::future_status::ready);
  EXPECT_GE(when.get() - start, 25ms);
  EXPECT_FALSE(timer->Stop()) << "a spent timer can't be stopped";
}

TEST(Timer, StopKeepsTheWorkFromRunning) {
  std::atomic<int> runs{0};
  auto stopped = platform::Timer::AfterFunc(20ms, [&] { ++runs; });
  std::promise<void> witness;
  // The witness is due 40 ms after the stopped timer would have fired, so a zero count at that
  // point means cancelled work, not late work.
  auto later = platform::Timer::AfterFunc(60ms, [&] { witness.set_value(); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  ASSERT_EQ(witness.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(runs.load(), 0);
}

// A stopped timer's work may own things whose destruction stops other timers.
TEST(Timer, StoppingReleasesTheWorkWithoutHoldingTheTimerLock) {
  auto inner = platform::Timer::AfterFunc(10s, [] {});
  struct StopsOnDestruction {
    std::shared_ptr<platform::Timer> timer;
    ~StopsOnDestruction() {
      if (timer) timer->Stop();
    }
  };
  auto owner = std::make_shared<StopsOnDestruction>();
  owner->timer = inner;
  auto outer = platform::Timer::AfterFunc(10s, [owner] {});
  // Leaves the timer's work as the last holder of the object, so the destructor, and with it the
  // inner Stop, runs when outer's work is released.
  owner.reset();
  std::promise<bool> result;
  auto done = result.get_future();
  std::thread([&outer, result = std::move(result)]() mutable { result.set_value(outer->Stop()); }).detach();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "Stop deadlocked";
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(inner->Stop()) << "the inner timer was stopped by the released work";
}

}  // namespace
