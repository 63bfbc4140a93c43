#pragma once
// A crowded two-core machine inside one test: while a BusyCpus lives, every thread of this
// process, and so every process it starts (a task service and its children), runs on the
// first two CPUs it may use, beside `loops` threads that spin without pause. Destroying it
// stops the loops and gives every thread the CPUs it had before.
#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

class BusyCpus {
 public:
  explicit BusyCpus(int loops = 4) {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    SetForEveryThread(two);
    for (int i = 0; i < loops; ++i) {
      spinners_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCpus() {
    stop_ = true;
    for (auto& spinner : spinners_) spinner.join();
    SetForEveryThread(before_);
  }
  BusyCpus(const BusyCpus&) = delete;
  BusyCpus& operator=(const BusyCpus&) = delete;

 private:
  static void SetForEveryThread(const cpu_set_t& cpus) {
    DIR* threads = ::opendir("/proc/self/task");
    if (!threads) return;
    while (dirent* entry = ::readdir(threads)) {
      if (entry->d_name[0] == '.') continue;
      sched_setaffinity(std::atoi(entry->d_name), sizeof cpus, &cpus);
    }
    ::closedir(threads);
  }

  cpu_set_t before_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};
