/*
 * Runs work items in order, either on a thread of their own or on the Qt application's thread.
 * Async only queues an item; Sync is built on Async and IsCurrent, and waits for the item to
 * finish. A serial queue shares its State with its thread, so the state survives when the queue
 * object goes first.
 */
#include "ipc/queue.hpp"

#include <QCoreApplication>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace ipc {

void Queue::Sync(const std::function<void()>& work) {
  // Waiting here for an item that only this thread can run would never end, so it runs at once,
  // ahead of what is queued.
  if (IsCurrent()) {
    work();
    return;
  }
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
  Async([&] {
    work();
    // The mutex and the condition live on the waiting caller's stack. Notifying with the lock held
    // keeps Sync from returning and destroying them too early.
    std::lock_guard lock(mutex);
    done = true;
    signal.notify_one();
  });
  std::unique_lock lock(mutex);
  signal.wait(lock, [&] { return done; });
}

namespace {

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string name) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, name = std::move(name)] {
      // Linux allows thread names of 15 characters plus the closing zero; a longer one would be
      // refused.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      state->Run();
    });
    id_ = thread_.get_id();
  }

  ~SerialQueue() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      // Items not yet started are dropped, not run.
      state_->work.clear();
    }
    state_->wake.notify_one();
    // The last owner may let go from inside a work item: the thread cannot join itself, so it
    // is left to finish that item; it keeps the state it needs.
    if (std::this_thread::get_id() == id_) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void Async(std::function<void()> work) override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return;
      state_->work.push_back(std::move(work));
    }
    state_->wake.notify_one();
  }

  bool IsCurrent() const override { return std::this_thread::get_id() == id_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stopping = false;

    void Run() {
      std::unique_lock lock(mutex);
      for (;;) {
        wake.wait(lock, [&] { return stopping || !work.empty(); });
        if (stopping) return;
        auto item = std::move(work.front());
        work.pop_front();
        lock.unlock();
        item();
        // Destroyed while unlocked: its captures may hold the last reference to this queue, whose
        // destructor takes the same mutex.
        item = nullptr;
        lock.lock();
      }
    }
  };

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id id_;
};

class MainQueue final : public Queue {
 public:
  void Async(std::function<void()> work) override {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
  }
  bool IsCurrent() const override {
    QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
  }
};

}  // namespace

std::shared_ptr<Queue> Queue::Serial(std::string name) { return std::make_shared<SerialQueue>(std::move(name)); }

std::shared_ptr<Queue> Queue::Main() {
  static std::shared_ptr<Queue> queue = std::make_shared<MainQueue>();
  return queue;
}

}  // namespace ipc
