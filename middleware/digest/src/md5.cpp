#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "digest/digest.hpp"
#include "platform/line_writer.hpp"

namespace digest {

namespace {

// Looking the algorithm up and making a context cost more than hashing a short text, so the
// algorithm is fetched once and each thread keeps one context.
const EVP_MD* MD5() {
  static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5;
}

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

void MD5HexInto(std::string_view text, char (&hex)[32]) {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (MD5() == nullptr || !context || EVP_DigestInit_ex2(context.get(), MD5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), sum, &length) != 1 || length != 16) {
    // Without MD5 no credentials can ever be checked; this is a broken installation.
    platform::WriteErrorLine("MD5 is not available from libcrypto");
    std::abort();
  }
  for (unsigned int i = 0; i < length; ++i) {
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
