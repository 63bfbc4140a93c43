/*
 * Checks that LongTimer reaches deadlines beyond the range of a QTimer by waiting in chunks and
 * comparing with the wall clock. Some tests run in real time; others install a clock read from a
 * local variable, so that weeks pass by adding to it while the event loop runs the short chunks.
 */
#include "foundation/long_timer.hpp"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include "event_loop.hpp"

namespace {

using foundation::LongTimer;
using namespace std::chrono_literals;

TEST(LongTimer, ArmsAThirtyDayTimerInChunks) {
  LongTimer timer;
  int fired = 0;
  QObject::connect(&timer, &LongTimer::timeout, [&] { ++fired; });
  // 30 days are 2,592,000,000 ms, more than the 2,147,483,647 a 32-bit int holds, so the first
  // wait must be a chunk.
  timer.start(30 * 24h);
  EXPECT_TRUE(timer.isActive());
  EXPECT_GT(timer.remainingTime(), 30 * 24h - 1min);
  EXPECT_EQ(timer.armedInterval(), timer.maximumChunk()) << "a QTimer of 30 days would overflow";
  // The condition never holds, so this just runs the event loop for 20 ms.
  WaitFor([] { return false; }, 20);
  EXPECT_EQ(fired, 0);
}

TEST(LongTimer, ATwoSecondTimerFiresOnceAtItsTime) {
  LongTimer timer;
  int fired = 0;
  QObject::connect(&timer, &LongTimer::timeout, [&] { ++fired; });
  timer.setMaximumChunk(500ms);  // several chunks on the way
  QElapsedTimer elapsed;
  elapsed.start();
  timer.start(2s);
  ASSERT_TRUE(WaitFor([&] { return fired > 0; }, 10'000));
  EXPECT_GE(elapsed.elapsed(), 2000);
  EXPECT_FALSE(timer.isActive());
  // Longer than one 500 ms chunk, so a chunk still armed after the timeout would show up as a
  // second firing.
  WaitFor([] { return false; }, 600);
  EXPECT_EQ(fired, 1);
}

// The wall clock moves on without the timer's chunks (a suspended machine, a clock change):
// the next chunk sees that the deadline has passed.
TEST(LongTimer, FollowsTheWallClockAcrossAJump) {
  // The clock lambda reads this by reference, so it is declared before the timer and outlives it.
  qint64 wall = QDateTime::currentMSecsSinceEpoch();
  LongTimer timer;
  timer.setClock([&] { return wall; });
  timer.setMaximumChunk(5ms);
  int fired = 0;
  QObject::connect(&timer, &LongTimer::timeout, [&] { ++fired; });
  timer.start(30 * 24h);
  WaitFor([] { return false; }, 30);
  EXPECT_EQ(fired, 0);
  wall += std::chrono::milliseconds(30 * 24h).count();
  ASSERT_TRUE(WaitFor([&] { return fired == 1; }));

  timer.startAt(QDateTime::fromMSecsSinceEpoch(wall - 1000));
  ASSERT_TRUE(WaitFor([&] { return fired == 2; })) << "a deadline in the past fires at once";
}

TEST(LongTimer, RepeatsFromTheMomentItFiredAndStops) {
  qint64 wall = 1'000'000;
  LongTimer timer;
  timer.setClock([&] { return wall; });
  timer.setMaximumChunk(2ms);
  timer.setSingleShot(false);
  int fired = 0;
  QObject::connect(&timer, &LongTimer::timeout, [&] { ++fired; });
  timer.start(40 * 24h);
  for (int round = 1; round <= 3; ++round) {
    wall += std::chrono::milliseconds(40 * 24h).count();
    ASSERT_TRUE(WaitFor([&] { return fired == round; }));
    EXPECT_TRUE(timer.isActive());
    // Exact equality works because the clock stands still between rounds: the next period counts
    // from the moment of firing.
    EXPECT_EQ(timer.remainingTime(), 40 * 24h);
  }
  timer.stop();
  wall += std::chrono::milliseconds(80 * 24h).count();
  WaitFor([] { return false; }, 20);
  EXPECT_EQ(fired, 3);
  // A stopped timer reports -1 ms, which sets it apart from one that is due now.
  EXPECT_EQ(timer.remainingTime(), -1ms);
}

}  // namespace
