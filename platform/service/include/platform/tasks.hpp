#pragma once
// Tasks: independent pieces of work that run concurrently with their starter.
// The pool grows whenever every worker is busy, so a task that blocks (on a lock, a
// network call, a queue) can never starve the others; workers idle for a while end.
#include <functional>

namespace platform {

void Go(std::function<void()> work);

}  // namespace platform
