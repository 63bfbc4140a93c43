#pragma once
// The signed update package: one file made of
//
//   the magic line      "ostrel-update-package 1\n"
//   a length line       the signature's size in bytes, in decimal, then "\n"
//   the signature       minisign's four lines (see minisign.hpp), exactly that many bytes
//   the payload         a tar archive compressed with zstd, to the end of the file
//
// The signature signs the BLAKE2b-512 digest of the payload; its trusted comment, signed as
// well, describes the package as space-separated fields:
//   version=<v> msv=<minimum system version> os=<system> arch=<machine> size=<payload bytes>
//   depends=<comma-separated package names, possibly none>
// Each of the six appears once; fields of other names are ignored.
//
// Only keys pinned by the verifier count. Nothing the package says about its signer is
// believed: the signer is the name of the pinned key that verified it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updatepackage/minisign.hpp"

namespace updatepackage {

inline constexpr std::string_view kMagicLine = "ostrel-update-package 1\n";
inline constexpr std::size_t kMaximumSignatureSize = 4096;

struct PackageInfo {
  std::string version;
  std::string minimumSystemVersion;
  std::string system;
  std::string architecture;
  // The payload's size in bytes.
  std::uint64_t size = 0;
  std::vector<std::string> depends;
};

// Why a package was refused; each fault has its own.
enum class Refusal {
  kNone = 0,
  kUnreadable,            // an I/O error, or not a regular file
  kNotAPackage,           // the file does not start with the magic line
  kMalformedHeader,       // the length line or the signature's lines are not well formed
  kTruncated,             // the file ends inside the header, or before the signed payload size
  kUnsupportedAlgorithm,  // a signature over the whole message instead of its digest
  kUnknownKey,            // no pinned key has the signature's key id
  kBadCommentSignature,   // the trusted comment is not the one the key signed
  kMalformedComment,      // a field is missing, repeated or out of form
  kUnsafeVersion,         // the version could not serve as a folder name
  kTrailingData,          // more payload than the signed size
  kBadSignature,          // the payload is not the one the key signed
};

struct PinnedKey {
  // The name the key was configured under; reported as the signer.
  std::string name;
  PublicKey key;
};

struct Verification {
  Refusal refusal = Refusal::kNone;
  // For a person; made of fixed texts and numbers, never of text from the package.
  std::string reason;
  // Set when the package was accepted.
  PackageInfo info;
  std::string signer;
  std::uint64_t payloadOffset = 0;

  bool accepted() const { return refusal == Refusal::kNone; }
};

// Verifies the package open on `fd` (read with pread, so its offset does not matter)
// against `keys`.
Verification VerifyPackage(int fd, const std::vector<PinnedKey>& keys);

// The fields of a trusted comment; unset, with the refusal and its reason, when a field is
// missing, repeated or out of form.
std::optional<PackageInfo> ParseTrustedComment(std::string_view comment, Refusal* refusal, std::string* reason);

// A version can name a folder: 1 to 64 of [0-9A-Za-z.+~-], neither "." nor "..".
bool IsSafeVersion(std::string_view version);

// The short name of a refusal, for reports ("bad-signature").
std::string_view RefusalName(Refusal refusal);

}  // namespace updatepackage
