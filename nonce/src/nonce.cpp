/*
 * Fills strings with bytes from getrandom, and makes letters from such bytes by dropping the
 * values that have no letter, which keeps the letters equally likely.
 */
#include "nonce/nonce.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/logger.hpp"

namespace nonce {
namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}

std::string SecureRandomBytes(std::size_t n, platform::Error* error) {
  std::string bytes(n, '\0');
  std::size_t filled = 0;
  // getrandom may hand over fewer bytes than asked, so each turn asks for the rest behind what is
  // already filled.
  while (filled < n) {
    ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      platform::ErrorLogger().Print("[nonce:crypt/rand] Unable to generate random bytes");
      *error = platform::Error("crypto/rand: " + platform::ErrnoText(errno));
      return {};
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string SecureRandomAlphaString(std::size_t n, platform::Error* error) {
  // Bytes come in batches of n × 1.3; a byte's low six bits pick a letter or are dropped.
  const std::size_t batch = n * 13 / 10;
  std::string letters;
  letters.reserve(n);
  std::string bytes;
  for (std::size_t step = 0; letters.size() < n; ++step) {
    // Dropped values can use up a batch early, and step then reaches the next multiple and draws a
    // new one. For n = 10 a batch is 13 bytes.
    if (step % batch == 0) {
      platform::Error failure;
      bytes = SecureRandomBytes(batch, &failure);
      if (failure) {
        *error = failure;
        return {};
      }
    }
    unsigned value = static_cast<unsigned char>(bytes[step % batch]) & 0x3F;
    if (value < kAlphabet.size()) letters.push_back(kAlphabet[value]);
  }
  return letters;
}

}  // namespace nonce
