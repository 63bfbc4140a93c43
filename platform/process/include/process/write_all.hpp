#pragma once
// Writes a whole buffer to a blocking descriptor, going on after interruptions and short
// writes. False (errno set) when a write fails or writes nothing.
#include <cstddef>

namespace process {

bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace process
