/*
 * Moves through the buffer by what each write accepted: 10 bytes taken as 4 and 6 need two calls,
 * and size 0 succeeds without one.
 */
#include "process/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace process {

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace process
