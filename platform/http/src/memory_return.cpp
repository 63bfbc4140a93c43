#include "memory_return.hpp"

#include <malloc.h>

#include <atomic>

namespace platform::http::detail {
namespace {

// Fewer connections than this are no burst: what they free is reused soon, and returning it
// would cost the allocator's walk over its heaps for little. Small enough that the last few
// of a burst to close, spread over every I/O thread's heap, are returned too.
constexpr std::size_t kBurst = 16;

std::atomic<std::size_t> g_open{0};
// The most connections open at once since memory was last returned.
std::atomic<std::size_t> g_peak{0};

}  // namespace

void ConnectionOpened() {
  std::size_t open = g_open.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (open > peak && !g_peak.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
  }
}

void ConnectionClosed() {
  std::size_t open = g_open.fetch_sub(1, std::memory_order_relaxed) - 1;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  if (peak < kBurst || open > peak / 8) return;
  // One closing thread returns the memory; the others see the lowered peak.
  if (!g_peak.compare_exchange_strong(peak, open, std::memory_order_relaxed)) return;
  ::malloc_trim(0);
}

}  // namespace platform::http::detail
