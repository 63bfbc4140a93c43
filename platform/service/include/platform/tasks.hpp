#pragma once
// Tasks: independent pieces of work that run concurrently with their starter.
// The pool grows whenever every worker is busy, at once up to 64 workers and past that by
// one worker per 50 ms in which no queued task got started. So a task that blocks (on a
// lock, a network call, another task) can never starve the others for good, and a burst of
// blocked tasks cannot start thousands of threads. Workers idle for a while end.
#include <functional>

namespace platform {

void Go(std::function<void()> work);

}  // namespace platform
