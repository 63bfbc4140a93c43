#pragma once
// Whether a client is taking what was sent to it. A socket's send buffer may hold megabytes,
// and Linux reports it writable again only after about a third of it drained: a client that
// reads slowly but steadily can go far longer than a write time-out without the socket ever
// becoming writable. What it took shows in the bytes still queued for it, which only shrink
// while nothing new is sent.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstddef>

namespace platform::http::detail {

// Bytes handed to the kernel for this socket that the peer has not acknowledged yet.
inline std::size_t UnacknowledgedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

// Looks at one socket's queue while a send waits for room.
class SendProgress {
 public:
  // At the start of a wait.
  void Start(int fd) { queued_ = UnacknowledgedBytes(fd); }
  // True when the peer took bytes since the last look.
  bool Advanced(int fd) {
    std::size_t now = UnacknowledgedBytes(fd);
    bool advanced = now < queued_;
    queued_ = now;
    return advanced;
  }

 private:
  std::size_t queued_ = 0;
};

}  // namespace platform::http::detail
