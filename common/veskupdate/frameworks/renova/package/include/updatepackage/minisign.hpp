#pragma once
// Ed25519 keys and signatures in minisign's text forms, checked with OpenSSL's EVP.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of "Ed", an 8-byte
// key id and the 32-byte key. A signature is four lines: "untrusted comment: ...", the base64
// of the algorithm ("ED": the message is BLAKE2b-512-hashed first), the signer's key id and
// the 64-byte signature, "trusted comment: <text>", and the base64 of the 64-byte signature
// over the first signature followed by the trusted comment's text. The untrusted comments
// carry nothing that is believed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updatepackage {

using KeyId = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 64>;

struct PublicKey {
  KeyId keyId{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // "ED" (prehashed) or "Ed" (legacy, the whole message signed); only "ED" is accepted.
  std::string algorithm;
  KeyId keyId{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<std::uint8_t, 64> globalSignature{};
};

// The key of a public key file's text; unset (with `error`) when it is not one.
std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string* error = nullptr);
// The four lines of a signature; unset (with `error`) when they are not one.
std::optional<Signature> ParseSignature(std::string_view text, std::string* error = nullptr);

// The key id as minisign prints it: the little-endian number in upper-case hex digits,
// without leading zeros.
std::string KeyIdText(const KeyId& id);

// True when `signature` signs the trusted comment with `key`.
bool VerifyTrustedComment(const PublicKey& key, const Signature& signature);
// True when `signature` signs the message whose BLAKE2b-512 digest is `digest`.
bool VerifyDigest(const PublicKey& key, const Signature& signature, const Digest& digest);

// BLAKE2b-512 over a stream of bytes.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void Update(const void* data, std::size_t size);
  Digest Finish();

 private:
  struct Context;
  Context* context_;
};

}  // namespace updatepackage
