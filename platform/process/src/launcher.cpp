/*
 * Keeps a queue of jobs that one detached thread runs in order; RunOnLauncher adds a job and
 * blocks until that thread has run it.
 */
#include "launcher.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace process::detail {

namespace {

struct Launcher {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;

  Launcher() {
    // Never joined: it must outlive every caller, so it ends with the process.
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs with the queue unlocked, so other threads can add jobs meanwhile.
      job();
    }
  }
};

}  // namespace

void RunOnLauncher(const std::function<void()>& work) {
  static Launcher* launcher = new Launcher;
  std::mutex done_mutex;
  std::condition_variable done_signal;
  bool done = false;
  {
    std::lock_guard lock(launcher->mutex);
    launcher->jobs.emplace_back([&] {
      work();
      // Held through the notification: the caller cannot wake, return and destroy these locals,
      // captured by reference, while they are still in use here.
      std::lock_guard done_lock(done_mutex);
      done = true;
      done_signal.notify_one();
    });
  }
  launcher->wake.notify_one();
  std::unique_lock lock(done_mutex);
  done_signal.wait(lock, [&] { return done; });
}

}  // namespace process::detail
