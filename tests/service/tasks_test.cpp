#include "platform/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Far more blocked tasks than cores, all waiting for a task started after them: the pool
// must grow instead of queueing the release behind the blocked ones.
TEST(Tasks, BlockedTasksNeverStarveALaterTask) {
  constexpr int kBlocked = 64;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kBlocked; ++i) {
    platform::Go([released, &started, &finished] {
      ++started;
      released.wait();
      ++finished;
    });
  }
  std::promise<void> ran;
  platform::Go([&] { ran.set_value(); });
  const bool later_ran = ran.get_future().wait_for(2s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(later_ran) << "a task queued behind blocked tasks never ran";

  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       finished < kBlocked && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(started.load(), kBlocked);
  EXPECT_EQ(finished.load(), kBlocked);
}

TEST(Tasks, WorkRunsOnAnotherThread) {
  std::promise<std::thread::id> where;
  platform::Go([&] { where.set_value(std::this_thread::get_id()); });
  auto future = where.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

}  // namespace
