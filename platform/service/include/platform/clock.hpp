#pragma once
#include <chrono>

namespace platform {

// All scheduling uses the monotonic clock; TimePoint{} is the "zero time" (nothing pending).
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

inline bool IsZero(TimePoint t) { return t == TimePoint{}; }

}  // namespace platform
