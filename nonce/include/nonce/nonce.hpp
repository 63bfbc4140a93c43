#pragma once
// Random tokens from the system's cryptographic random source.
#include <cstddef>
#include <string>

#include "platform/error.hpp"

namespace nonce {

// n random bytes. A failing random source is reported, never papered over.
std::string SecureRandomBytes(std::size_t n, platform::Error* error);

// n letters, each uniform over a-z and A-Z. Reports the random source's failure and then
// makes no letters, since letters from unfilled bytes would be predictable.
std::string SecureRandomAlphaString(std::size_t n, platform::Error* error);

}  // namespace nonce
