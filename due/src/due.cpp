/*
 * Keeps at most one current timer, guarded by the state's lock: Update arms or cancels it, and
 * Fire hands the work to platform::Go.
 */
#include "due/due.hpp"

#include <mutex>

#include "platform/tasks.hpp"

namespace due {

Due::~Due() { Stop(); }

void Due::SetFunc(DueFunc work) {
  std::unique_lock lock(state_->rw);
  state_->work = std::move(work);
}

void Due::Update(platform::TimePoint t) {
  State& s = *state_;
  std::unique_lock lock(s.rw);
  if (platform::IsZero(t)) {
    if (s.timer) {
      s.timer->Stop();
      s.timer.reset();
      ++s.armed;
    }
    return;
  }
  // After a firing `timer` is still set, but Fire has zeroed `next`, so the next request arms
  // again. While a deadline is pending, an equal or later one changes nothing.
  bool reschedule = !s.timer || platform::IsZero(s.next) || t < s.next;
  if (!reschedule) return;
  s.next = t;
  if (s.timer) s.timer->Stop();
  auto arming = ++s.armed;
  std::weak_ptr<State> weak = state_;
  s.timer = platform::Timer::At(s.next, [weak, arming] {
    if (auto state = weak.lock()) state->Fire(arming);
  });
}

void Due::UpdateWithDuration(platform::Duration d) { Update(platform::Clock::now() + d); }

void Due::Stop() { Update(platform::TimePoint{}); }

void Due::State::Fire(std::uint64_t arming) {
  std::unique_lock lock(rw);
  if (arming != armed) return;  // stopped or rescheduled after this firing left the timer
  next = platform::TimePoint{};
  if (work) platform::Go(work);
}

}  // namespace due
