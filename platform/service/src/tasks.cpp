#include "platform/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Workers wait this long for new work before they end; a few stay for quick reuse.
constexpr auto kIdleLifetime = std::chrono::seconds(20);
constexpr int kKeptWorkers = 4;

class Pool {
 public:
  void Submit(std::function<void()> work) {
    bool spawn = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      // Every queued piece of work needs a waiting worker; otherwise start one more.
      if (queue_.size() > idle_) {
        spawn = true;
        ++workers_;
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
      lock.unlock();
      work();
      work = nullptr;  // destroy captured state outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t workers_ = 0;
};

// Never destroyed: detached workers may still touch it while the process exits.
Pool& SharedPool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

void Go(std::function<void()> work) { SharedPool().Submit(std::move(work)); }

}  // namespace platform
