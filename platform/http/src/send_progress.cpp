// Kept apart from the server: the kernel's own tcp_info, which has the acknowledged byte
// count, cannot share a file with the C library's older one that the socket headers bring.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "send_progress.hpp"

namespace platform::http::detail {

std::uint64_t AcknowledgedBytes(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return 0;
  return info.tcpi_bytes_acked;
}

}  // namespace platform::http::detail
