#pragma once
// Due: a one-shot timer that runs its work at the earliest deadline anybody asked for.
// Calling UpdateWithDuration(d) on every event of a burst runs the work once, d after the
// first event; the first event after the work ran opens a new window.
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "platform/clock.hpp"
#include "platform/timer.hpp"

namespace due {

using DueFunc = std::function<void()>;

class Due {
 public:
  Due() = default;
  Due(const Due&) = delete;
  Due& operator=(const Due&) = delete;
  ~Due();

  // Replaces the work; a pending deadline stays. The work in place when the timer fires runs.
  void SetFunc(DueFunc work);
  // Schedules the work for `t` unless an earlier deadline is pending; the zero time cancels.
  void Update(platform::TimePoint t);
  void UpdateWithDuration(platform::Duration d);
  void Stop();

 private:
  // The timer's callback holds the state weakly: a Due that is gone never runs its work,
  // and one that is being destroyed never frees the state under a running firing.
  struct State {
    std::shared_mutex rw;
    DueFunc work;
    platform::TimePoint next{};
    std::shared_ptr<platform::Timer> timer;
    // Counts armings and disarmings. A firing that was already on its way when its timer
    // was stopped or replaced carries an old count and does nothing.
    std::uint64_t armed = 0;
    void Fire(std::uint64_t arming);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace due
