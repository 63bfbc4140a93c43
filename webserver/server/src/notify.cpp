/*
 * Passes values through a single slot, with two counters that tell each sender when its own value
 * was taken.
 */
#include "server/notify.hpp"

namespace server {

void NotifyQueue::Send(int value) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !slot_.has_value(); });
  slot_ = value;
  const std::uint64_t ticket = ++put_;
  changed_.notify_all();
  // Another sender may refill slot_ before this one wakes, so the ticket is tested, not the slot.
  changed_.wait(lock, [this, ticket] { return taken_ >= ticket; });
}

int NotifyQueue::Receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return slot_.has_value(); });
  int value = *slot_;
  slot_.reset();
  ++taken_;
  changed_.notify_all();
  return value;
}

}  // namespace server
