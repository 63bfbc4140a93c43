#pragma once
// Hands the memory that a burst of connections took back to the system once most of them
// are gone. The allocator keeps what connections freed for reuse and returns only what lies
// at the end of its heaps, so after thousands of connections closed a quiet server would stay
// as large as at the height of the burst.
#include <cstddef>

namespace platform::http::detail {

// Each connection calls ConnectionOpened once when it is made and ConnectionClosed once when
// it is destroyed. The close that leaves at most an eighth of the most connections open since
// memory was last returned (and that most was a burst, not a handful) returns it.
void ConnectionOpened();
void ConnectionClosed();

}  // namespace platform::http::detail
