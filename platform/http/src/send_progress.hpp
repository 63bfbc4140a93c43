#pragma once
// Whether a client is taking what was sent to it. A socket's send buffer may hold megabytes,
// and Linux reports it writable again only after about a third of it drained: a client that
// reads slowly but steadily can go far longer than a write time-out without the socket ever
// becoming writable. What it took shows in the bytes its end acknowledged.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

#include "platform/clock.hpp"

namespace platform::http::detail {

// Bytes handed to the kernel for this socket that the peer has not acknowledged yet.
inline std::size_t UnacknowledgedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

// Bytes of the socket's stream the peer acknowledged since the connection began: what the
// client took, whether or not its program has read them yet.
std::uint64_t AcknowledgedBytes(int fd);

// Looks at one socket while the sends of an answer wait for room.
class SendProgress {
 public:
  // The least a client must take per write time-out, on average, to count as reading
  // (16 KiB/s with a time-out of 5 s). A client that limits its own rate takes a burst as
  // large as its receive buffer and then takes nothing until its average has caught up, often
  // for far longer than the write time-out.
  static constexpr std::uint64_t kSlowestReadingPerTimeOut = 80 << 10;

  // At the start of each wait; `answer` tells one answer's waits from the next one's.
  void Start(int fd, TimePoint answer, TimePoint now) {
    std::uint64_t acknowledged = AcknowledgedBytes(fd);
    if (answer != answer_) {
      answer_ = answer;
      first_wait_ = now;
      acknowledged_first_ = acknowledged;
    }
    acknowledged_ = acknowledged;
  }
  // True when the client took bytes since the last look.
  bool Advanced(int fd) {
    std::uint64_t now = AcknowledgedBytes(fd);
    bool advanced = now > acknowledged_;
    if (advanced) acknowledged_ = now;
    return advanced;
  }
  // Until when the client's average since this answer's first wait stays at or above the
  // slowest reading: a client that took nothing lately is still reading until then.
  TimePoint ReadingUntil(Clock::duration write_timeout) const {
    std::uint64_t taken = acknowledged_ - acknowledged_first_;
    auto reading = std::chrono::duration<double>(write_timeout) * (static_cast<double>(taken) / kSlowestReadingPerTimeOut);
    return first_wait_ + std::chrono::duration_cast<Clock::duration>(reading);
  }

 private:
  TimePoint answer_{};
  TimePoint first_wait_{};
  std::uint64_t acknowledged_first_ = 0;
  std::uint64_t acknowledged_ = 0;
};

}  // namespace platform::http::detail
