/*
 * Holds one callback per addition and runs it as a separate task on request; without one, nothing
 * happens.
 */
#include "addition/addition.hpp"

#include <mutex>

#include "platform/tasks.hpp"

namespace addition {

void Addition::RegisterOnSync(std::function<void()> callback) {
  std::unique_lock lock(rw_);
  sync_ = std::move(callback);
}

void Addition::NeedsSync() {
  std::shared_lock lock(rw_);
  if (sync_) platform::Go(sync_);
}

void Addition::Sync(ServerCore&) {}

}  // namespace addition
