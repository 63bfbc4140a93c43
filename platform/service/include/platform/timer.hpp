#pragma once
// One-shot timers whose work runs as a task (see tasks.hpp) when they fire.
#include <functional>
#include <memory>

#include "platform/clock.hpp"

namespace platform {

class Timer {
 public:
  // Arms a timer that starts `work` as a task after `delay` (at once when not positive).
  static std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> work);
  static std::shared_ptr<Timer> At(TimePoint when, std::function<void()> work);

  // Disarms the timer. True when this call kept the work from running; false when it
  // already fired or was stopped before.
  bool Stop();

  struct Entry;
  explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace platform
