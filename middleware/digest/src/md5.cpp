#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "digest/digest.hpp"
#include "platform/line_writer.hpp"

namespace digest {

std::string MD5Hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), sum, &length, EVP_md5(), nullptr) != 1 || length != 16) {
    // Without MD5 no credentials can ever be checked; this is a broken installation.
    platform::WriteErrorLine("MD5 is not available from libcrypto");
    std::abort();
  }
  std::string hex(32, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kHex[sum[i] >> 4];
    hex[2 * i + 1] = kHex[sum[i] & 0xF];
  }
  return hex;
}

std::string StoredDigest(std::string_view user, std::string_view realm, std::string_view passphrase) {
  std::string joined;
  joined.append(user).append(":").append(realm).append(":").append(passphrase);
  return MD5Hex(joined);
}

}  // namespace digest
