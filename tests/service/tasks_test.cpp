#include "platform/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>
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

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A burst of tasks that all block does not start a thread each; the ones queued past the
// pool's prompt size still run, even when the blocked ones wait for them: each of these
// waits for the task started after it, and the last one releases the chain.
TEST(Tasks, ABurstOfBlockedTasksIsQueuedAndStillRuns) {
  constexpr int kTasks = 100;
  std::vector<std::promise<void>> done(kTasks);
  std::vector<std::shared_future<void>> doneFutures;
  for (auto& d : done) doneFutures.push_back(d.get_future().share());
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  const int before = ThreadCount();
  for (int i = 0; i < kTasks; ++i) {
    platform::Go([i, started, &done, &doneFutures] {
      started.wait();
      if (i + 1 < kTasks) doneFutures[i + 1].wait();
      done[i].set_value();
    });
  }
  std::this_thread::sleep_for(100ms);
  const int during = ThreadCount();
  EXPECT_LT(during - before, 90) << "threads started for one burst";
  go.set_value();
  EXPECT_EQ(doneFutures[0].wait_for(60s), std::future_status::ready) << "a queued task never ran";
}

TEST(Tasks, WorkRunsOnAnotherThread) {
  std::promise<std::thread::id> where;
  platform::Go([&] { where.set_value(std::this_thread::get_id()); });
  auto future = where.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

}  // namespace
