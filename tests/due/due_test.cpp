#include "due/due.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::TimePoint;

// Timing checks: work never runs before its deadline (the clock is monotonic); "late" only
// has to be well before the competing deadline, which lies at least 150 ms further.
constexpr auto kLate = 150ms;

// Records when the work ran and on which thread. The work holds the record itself, so a
// run that comes after the test has ended touches nothing that is gone.
class Runs {
 public:
  due::DueFunc Work() {
    return [data = data_] {
      std::lock_guard lock(data->mutex);
      data->times.push_back(Clock::now());
      data->threads.push_back(std::this_thread::get_id());
      data->changed.notify_all();
    };
  }
  // True once `count` runs have happened, waiting at most `limit`.
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 2000ms) {
    std::unique_lock lock(data_->mutex);
    return data_->changed.wait_for(lock, limit, [&] { return data_->times.size() >= count; });
  }
  size_t Count() {
    std::lock_guard lock(data_->mutex);
    return data_->times.size();
  }
  TimePoint At(size_t i) {
    std::lock_guard lock(data_->mutex);
    return data_->times.at(i);
  }
  std::thread::id Thread(size_t i) {
    std::lock_guard lock(data_->mutex);
    return data_->threads.at(i);
  }

 private:
  struct Data {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TimePoint> times;
    std::vector<std::thread::id> threads;
  };
  std::shared_ptr<Data> data_ = std::make_shared<Data>();
};

TEST(Due, PastDeadlineRunsAtOnceAsATask) {
  Runs runs;
  due::Due due;
  due.SetFunc(runs.Work());
  const auto start = Clock::now();
  due.Update(start - 1s);
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_LT(runs.At(0) - start, kLate);
  EXPECT_NE(runs.Thread(0), std::this_thread::get_id());
}

TEST(Due, EarliestDeadlineWinsAndRunsOnce) {
  struct Case {
    std::chrono::milliseconds first, second;
  };
  const Case cases[] = {{20ms, 200ms}, {200ms, 20ms}, {30ms, 30ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first.count()) + " then " + std::to_string(c.second.count()));
    Runs runs;
    due::Due due;
    due.SetFunc(runs.Work());
    const auto start = Clock::now();
    due.Update(start + c.first);
    due.Update(start + c.second);
    const auto earliest = std::min(c.first, c.second);
    ASSERT_TRUE(runs.WaitFor(1));
    EXPECT_GE(runs.At(0) - start, earliest);
    EXPECT_LT(runs.At(0) - start, earliest + kLate);
    std::this_thread::sleep_until(start + std::max(c.first, c.second) + 50ms);
    EXPECT_EQ(runs.Count(), 1u);
  }
}

TEST(Due, BurstOfUpdatesRunsOnceAfterTheFirst) {
  Runs runs;
  due::Due due;
  due.SetFunc(runs.Work());
  // On a busy machine the burst may outlast its window; an update after the run opens a new
  // window, so the check follows the times the updates were really made.
  std::vector<TimePoint> updates;
  for (int i = 0; i < 10; ++i) {
    updates.push_back(Clock::now());
    due.UpdateWithDuration(40ms);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_GE(runs.At(0) - updates.front(), 40ms);
  EXPECT_LT(runs.At(0) - updates.front(), 40ms + kLate);
  // Updates made once the window had closed may open a new one (or join the run on its way).
  const auto late = std::find_if(updates.begin(), updates.end(), [&](TimePoint t) { return t - updates.front() >= 40ms; });
  if (late == updates.end()) {
    EXPECT_FALSE(runs.WaitFor(2, 80ms)) << "events inside the window moved or repeated the run";
  } else if (runs.WaitFor(2, 80ms + std::chrono::duration_cast<std::chrono::milliseconds>(updates.back() - *late))) {
    EXPECT_GE(runs.At(1) - *late, 40ms) << "a new window starts with the first update after the run";
    EXPECT_FALSE(runs.WaitFor(3, 80ms));
  }
}

TEST(Due, RunOpensANewWindowEvenForLaterTimes) {
  Runs runs;
  due::Due due;
  due.SetFunc(runs.Work());
  const auto start = Clock::now();
  due.Update(start + 20ms);
  ASSERT_TRUE(runs.WaitFor(1));
  due.Update(start + 60ms);  // later than the spent deadline: schedules again
  ASSERT_TRUE(runs.WaitFor(2));
  EXPECT_GE(runs.At(1) - start, 60ms);
}

TEST(Due, StopKeepsThePendingWorkFromRunning) {
  Runs runs;
  due::Due due;
  due.SetFunc(runs.Work());
  const auto start = Clock::now();
  due.Update(start + 20ms);
  due.Stop();
  EXPECT_FALSE(runs.WaitFor(1, 80ms));
  // The next update schedules at its own time, even one later than the stopped deadline.
  due.Update(start + 120ms);
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_GE(runs.At(0) - start, 120ms);
  due.Stop();  // nothing pending: harmless
  due.Update(TimePoint{});
  EXPECT_FALSE(runs.WaitFor(2, 30ms));
}

TEST(Due, FiringWithNoWorkClearsTheDeadline) {
  Runs runs;
  due::Due due;
  due.SetFunc(runs.Work());
  const auto start = Clock::now();
  due.Update(start + 20ms);
  due.SetFunc(nullptr);
  EXPECT_FALSE(runs.WaitFor(1, 60ms));
  // Had the firing kept its deadline, this later time would be ignored.
  due.SetFunc(runs.Work());
  due.Update(start + 80ms);
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_GE(runs.At(0) - start, 80ms);
}

TEST(Due, TheWorkInPlaceWhenItFiresIsTheOneThatRuns) {
  Runs old_work, new_work;
  due::Due due;
  due.SetFunc(old_work.Work());
  due.UpdateWithDuration(20ms);
  due.SetFunc(new_work.Work());
  ASSERT_TRUE(new_work.WaitFor(1));
  EXPECT_EQ(old_work.Count(), 0u);
}

TEST(Due, WorkCanReArmItsOwnDue) {
  Runs runs;
  due::Due due;
  auto record = runs.Work();
  due.SetFunc([&] {
    record();
    if (runs.Count() < 3) due.UpdateWithDuration(20ms);
  });
  due.UpdateWithDuration(20ms);
  ASSERT_TRUE(runs.WaitFor(3));
  EXPECT_GE(runs.At(1) - runs.At(0), 20ms);
  EXPECT_GE(runs.At(2) - runs.At(1), 20ms);
  EXPECT_FALSE(runs.WaitFor(4, 60ms));
}

TEST(Due, DestroyedDueNeverRuns) {
  Runs runs;
  auto due = std::make_unique<due::Due>();
  due->SetFunc(runs.Work());
  due->UpdateWithDuration(20ms);
  due.reset();
  EXPECT_FALSE(runs.WaitFor(1, 60ms));
}

// Many tasks updating one Due at once: every burst still ends in runs, none is lost.
TEST(Due, ConcurrentUpdatesAlwaysEndInARun) {
  Runs runs;
  due::Due due;
  due.SetFunc(runs.Work());
  std::vector<std::thread> updaters;
  for (int t = 0; t < 8; ++t) {
    updaters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) due.UpdateWithDuration(std::chrono::microseconds(i % 50));
    });
  }
  for (auto& t : updaters) t.join();
  ASSERT_TRUE(runs.WaitFor(1));
  const auto settled = runs.Count();
  due.UpdateWithDuration(5ms);  // the Due still works after the storm
  ASSERT_TRUE(runs.WaitFor(settled + 1));
}

}  // namespace
