/*
 * Turns the text of minisign public keys and signatures into fixed-size values and checks Ed25519
 * signatures with OpenSSL. The parsers test shape alone: line count, prefixes, base64 and decoded
 * sizes. What they return proves nothing until VerifyTrustedComment or VerifyDigest has accepted
 * it. The payload itself is not signed directly: Blake2b512 digests it piece by piece, and
 * VerifyDigest checks the signature over that digest.
 */
#include "updatepackage/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/base64.hpp"

namespace updatepackage {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits `text` into lines at "\n"; a final line may lack its "\n". No other separator
// counts, so a stray "\r" makes a line fail its own check.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb\n" gives two lines, while "a\n\n"
  // gives "a" and an empty line, so an extra blank line at the end changes the count the parsers
  // test.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool Fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

// The exact size matters: the parsers copy from fixed offsets and rely on it to stay inside the
// decoded bytes.
bool Decode(std::string_view line, std::size_t size, std::string* out) {
  return platform::DecodeBase64(line, out) && out->size() == size;
}

bool VerifyEd25519(const PublicKey& key, const std::uint8_t* signature, const std::uint8_t* message,
                   std::size_t size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the message in one
  // call, not in pieces.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL can also return a negative value for an error, so the result is compared with 1 rather
  // than tested for non-zero.
  return EVP_DigestVerify(context.get(), signature, 64, message, size) == 1;
}

}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string* error) {
  std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    Fail(error, "a public key is two lines, the first an untrusted comment");
    return std::nullopt;
  }
  std::string bytes;
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  if (!Decode(lines[1], 42, &bytes) || bytes.compare(0, 2, "Ed") != 0) {
    Fail(error, "the public key line is not an Ed25519 key");
    return std::nullopt;
  }
  PublicKey key;
  std::memcpy(key.keyId.data(), bytes.data() + 2, 8);
  std::memcpy(key.key.data(), bytes.data() + 10, 32);
  return key;
}

std::optional<Signature> ParseSignature(std::string_view text, std::string* error) {
  std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    Fail(error, "a signature is four lines: untrusted comment, signature, trusted comment, comment signature");
    return std::nullopt;
  }
  std::string bytes;
  if (!Decode(lines[1], 74, &bytes)) {
    Fail(error, "the signature line is not 74 bytes of base64");
    return std::nullopt;
  }
  Signature signature;
  // The algorithm is stored unchecked; VerifyPackage and VerifyDigest turn away anything but "ED".
  signature.algorithm = bytes.substr(0, 2);
  std::memcpy(signature.keyId.data(), bytes.data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes.data() + 10, 64);
  // The prefix is not part of the signed message, so it must be cut off before
  // VerifyTrustedComment uses the text.
  signature.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  // This reuses `bytes`, so the fields of the second line have to be copied out first.
  if (!Decode(lines[3], 64, &bytes)) {
    Fail(error, "the comment signature line is not 64 bytes of base64");
    return std::nullopt;
  }
  std::memcpy(signature.globalSignature.data(), bytes.data(), 64);
  return signature;
}

std::string KeyIdText(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // The id is stored lowest byte first, so it is walked backwards: 34 12 followed by six zero
  // bytes prints as "1234".
  for (std::size_t i = id.size(); i-- > 0;) {
    text += kDigits[id[i] >> 4];
    text += kDigits[id[i] & 15];
  }
  // Printed as a number, as the signing tool prints it: without leading zeros.
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

// The signed message is the 64 signature bytes followed by the comment, which ties the comment to
// this one signature.
bool VerifyTrustedComment(const PublicKey& key, const Signature& signature) {
  std::vector<std::uint8_t> message(signature.signature.begin(), signature.signature.end());
  message.insert(message.end(), signature.trustedComment.begin(), signature.trustedComment.end());
  return VerifyEd25519(key, signature.globalSignature.data(), message.data(), message.size());
}

bool VerifyDigest(const PublicKey& key, const Signature& signature, const Digest& digest) {
  return signature.algorithm == "ED" &&
         VerifyEd25519(key, signature.signature.data(), digest.data(), digest.size());
}

struct Blake2b512::Context {
  EVP_MD_CTX* context = nullptr;
};

Blake2b512::Blake2b512() : context_(new Context) {
  context_->context = EVP_MD_CTX_new();
  if (context_->context) EVP_DigestInit_ex(context_->context, EVP_blake2b512(), nullptr);
}

Blake2b512::~Blake2b512() {
  EVP_MD_CTX_free(context_->context);
  delete context_;
}

void Blake2b512::Update(const void* data, std::size_t size) {
  if (context_->context) EVP_DigestUpdate(context_->context, data, size);
}

// Ends the hash: call it once, after the last Update.
Digest Blake2b512::Finish() {
  Digest digest{};
  unsigned int size = 0;
  if (context_->context) EVP_DigestFinal_ex(context_->context, digest.data(), &size);
  return digest;
}

}  // namespace updatepackage
