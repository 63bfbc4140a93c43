// The one-call MD5 functions hash a short text directly; the digest interface that replaced
// them looks the algorithm up in a provider and sets a context up for every hash, which costs
// more than the hash of a Digest header's few dozen bytes on every request.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <string>

#include "digest/digest.hpp"

namespace digest {

void MD5HexInto(std::string_view text, char (&hex)[32]) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char sum[MD5_DIGEST_LENGTH];
  ::MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  for (std::size_t i = 0; i < sizeof sum; ++i) {
    hex[2 * i] = kHex[sum[i] >> 4];
    hex[2 * i + 1] = kHex[sum[i] & 0xF];
  }
}

std::string MD5Hex(std::string_view text) {
  char hex[32];
  MD5HexInto(text, hex);
  return std::string(hex, sizeof hex);
}

std::string StoredDigest(std::string_view user, std::string_view realm, std::string_view passphrase) {
  std::string joined;
  joined.append(user).append(":").append(realm).append(":").append(passphrase);
  return MD5Hex(joined);
}

}  // namespace digest
