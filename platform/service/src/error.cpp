/*
 * Builds strings from C library text: printf-style formatting of any length, and the message for
 * an errno code.
 */
#include "platform/error.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform {

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Short results need one pass; longer ones a second, which reads `copy` because the first pass
  // used up `args`. `needed` excludes the terminating NUL, so 255 characters still fit here.
  char small[256];
  int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string out;
  if (needed < 0) {
    va_end(copy);
    return out;
  }
  if (static_cast<size_t>(needed) < sizeof small) {
    out.assign(small, static_cast<size_t>(needed));
  } else {
    out.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(out.data(), out.size(), format, copy);
    out.resize(static_cast<size_t>(needed));
  }
  va_end(copy);
  return out;
}

std::string ErrnoText(int code) {
  char buffer[256];
  // GNU strerror_r returns the message pointer, which may or may not be `buffer`.
  return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace platform
