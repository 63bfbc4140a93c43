#include "platform/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Workers wait this long for new work before they end; a few stay for quick reuse.
constexpr auto kIdleLifetime = std::chrono::seconds(20);
constexpr std::size_t kKeptWorkers = 4;
// Up to this many workers start as soon as work waits. Past it, work queues, and one more
// worker starts only when the queue has not moved for kStall: a burst of blocked tasks
// grows the pool slowly instead of by a thread each, while a task that waits for a queued
// one still gets it run.
constexpr std::size_t kPromptWorkers = 64;
constexpr auto kStall = std::chrono::milliseconds(50);

class Pool {
 public:
  void Submit(std::function<void()> work) {
    bool spawn = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      // Every queued piece of work needs a waiting worker; otherwise start one more, up to
      // the prompt limit, or have the watcher keep an eye on the queue.
      if (queue_.size() > idle_) {
        if (workers_ < kPromptWorkers) {
          spawn = true;
          ++workers_;
        } else if (!watching_) {
          watching_ = true;
          std::thread([this] { Watch(); }).detach();
        }
      }
    }
    if (spawn) {
      std::thread([this] { Work(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = ready_.wait_for(lock, kIdleLifetime, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke && queue_.empty() && workers_ > kKeptWorkers) {
          --workers_;
          return;
        }
      }
      auto work = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
      lock.unlock();
      work();
      work = nullptr;  // destroy captured state outside the lock
      lock.lock();
    }
  }

  // Starts one worker whenever work has waited a whole stall period with no worker taking
  // any; ends once nothing waits.
  void Watch() {
    std::unique_lock lock(mutex_);
    while (queue_.size() > idle_) {
      std::uint64_t before = taken_;
      lock.unlock();
      std::this_thread::sleep_for(kStall);
      lock.lock();
      if (queue_.size() > idle_ && taken_ == before) {
        ++workers_;
        std::thread([this] { Work(); }).detach();
      }
    }
    watching_ = false;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
  std::uint64_t taken_ = 0;  // work taken from the queue so far
  bool watching_ = false;
};

// Never destroyed: detached workers may still touch it while the process exits.
Pool& SharedPool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

void Go(std::function<void()> work) { SharedPool().Submit(std::move(work)); }

}  // namespace platform
