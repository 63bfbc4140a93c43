#include "platform/timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/tasks.hpp"

namespace platform {

struct Timer::Entry {
  std::function<void()> work;
  TimePoint when;
  bool armed = true;
};

namespace {

// One thread sleeps until the earliest deadline and starts each due work as a task.
class TimerThread {
 public:
  TimerThread() { std::thread([this] { Run(); }).detach(); }

  void Arm(const std::shared_ptr<Timer::Entry>& entry) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace(entry->when, entry);
    }
    changed_.notify_one();
  }

  bool Disarm(const std::shared_ptr<Timer::Entry>& entry) {
    std::function<void()> dropped;  // destroyed after the lock: its captures may stop timers too
    std::lock_guard lock(mutex_);
    if (!entry->armed) return false;
    entry->armed = false;
    auto [first, last] = queue_.equal_range(entry->when);
    for (auto it = first; it != last; ++it) {
      if (it->second == entry) {
        queue_.erase(it);
        break;
      }
    }
    dropped.swap(entry->work);
    return true;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (it->first > Clock::now()) {
        // A copy: a Stop while we sleep erases the entry and the key with it.
        const TimePoint when = it->first;
        changed_.wait_until(lock, when);
        continue;
      }
      auto entry = it->second;
      queue_.erase(it);
      entry->armed = false;
      auto work = std::move(entry->work);
      if (work) Go(std::move(work));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<TimePoint, std::shared_ptr<Timer::Entry>> queue_;
};

TimerThread& Shared() {
  static TimerThread* thread = new TimerThread;
  return *thread;
}

}  // namespace

std::shared_ptr<Timer> Timer::At(TimePoint when, std::function<void()> work) {
  auto entry = std::make_shared<Entry>();
  entry->work = std::move(work);
  entry->when = when;
  Shared().Arm(entry);
  return std::make_shared<Timer>(entry);
}

std::shared_ptr<Timer> Timer::AfterFunc(Duration delay, std::function<void()> work) {
  return At(Clock::now() + delay, std::move(work));
}

bool Timer::Stop() { return Shared().Disarm(entry_); }

}  // namespace platform
