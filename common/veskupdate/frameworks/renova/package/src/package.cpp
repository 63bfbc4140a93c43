/*
 * Decides whether an open file is an update package signed by a pinned key, and reports its signed
 * description. The file is a magic line, a decimal length line, a minisign signature of that
 * length and the payload. VerifyPackage goes from cheap to costly: header, algorithm, key, comment
 * signature, comment fields, payload size, and last the digest of the whole payload. The first
 * failing step ends the check with its own refusal code and a readable reason.
 */
#include "updatepackage/package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include "platform/error.hpp"

namespace updatepackage {
namespace {

// Reads `size` bytes at `offset`; false on an I/O error or an early end of file.
bool ReadAt(int fd, std::uint64_t offset, char* out, std::size_t size) {
  // pread may deliver less than asked, so the loop advances until the range is full; a result of 0
  // is an early end of file.
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Verification Refuse(Refusal refusal, std::string reason) {
  Verification result;
  result.refusal = refusal;
  result.reason = std::move(reason);
  return result;
}

bool IsOneOf(char c, std::string_view extra) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         extra.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text, std::size_t maximum, std::string_view extra) {
  return !text.empty() && text.size() <= maximum &&
         std::all_of(text.begin(), text.end(), [&](char c) { return IsOneOf(c, extra); });
}

bool IsDecimal(std::string_view text, std::uint64_t* value) {
  // Each number has one accepted spelling: "0" passes, "007" does not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // Both tests are needed: the status catches overflow of 64 bits, and the end pointer catches
  // trailing characters, as in "12x". `value` means something only when this returns true.
  return status == std::errc() && end == text.data() + text.size();
}

// Debian-style package names: a letter or digit first, then letters, digits, "+", "-", ".".
bool IsDependency(std::string_view name) {
  // IsToken runs first and refuses an empty name, which makes reading name[0] valid.
  return IsToken(name, 128, "+-.") && name[0] != '+' && name[0] != '-' && name[0] != '.';
}

}  // namespace

bool IsSafeVersion(std::string_view version) {
  // With "/" not allowed and the two dot names refused, a version used as a file name stays one
  // path component.
  return IsToken(version, 64, ".+~-") && version != "." && version != "..";
}

std::string_view RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone: return "accepted";
    case Refusal::kUnreadable: return "unreadable";
    case Refusal::kNotAPackage: return "not-a-package";
    case Refusal::kMalformedHeader: return "malformed-header";
    case Refusal::kTruncated: return "truncated";
    case Refusal::kUnsupportedAlgorithm: return "unsupported-algorithm";
    case Refusal::kUnknownKey: return "unknown-key";
    case Refusal::kBadCommentSignature: return "bad-comment-signature";
    case Refusal::kMalformedComment: return "malformed-comment";
    case Refusal::kUnsafeVersion: return "unsafe-version";
    case Refusal::kTrailingData: return "trailing-data";
    case Refusal::kBadSignature: return "bad-signature";
  }
  return "unknown";
}

// Reads space-separated "key=value" fields. Words without "=" and unknown keys are skipped, while
// each key in kKeys must appear exactly once. On failure both `refusal` and `reason` are set; on
// success neither is touched. The signature is not checked here, so the caller must do that first.
std::optional<PackageInfo> ParseTrustedComment(std::string_view comment, Refusal* refusal, std::string* reason) {
  auto fail = [&](Refusal why, std::string text) -> std::optional<PackageInfo> {
    *refusal = why;
    *reason = std::move(text);
    return std::nullopt;
  };
  static constexpr std::string_view kKeys[] = {"version", "msv", "os", "arch", "size", "depends"};
  std::map<std::string_view, std::string_view> fields;
  std::size_t start = 0;
  while (start <= comment.size()) {
    // The last field has no space after it, so min turns npos into the comment's size. For "a=1
    // b=2" the ends are 3 and 7; `start` becomes 4, then 8, which is past the size and stops the
    // loop.
    std::size_t end = std::min(comment.find(' ', start), comment.size());
    std::string_view field = comment.substr(start, end - start);
    start = end + 1;
    std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = field.substr(0, equals);
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) continue;
    // The value starts after the first "=", so it may contain more of them. emplace does not
    // overwrite, which is how a repeated key is noticed.
    if (!fields.emplace(key, field.substr(equals + 1)).second)
      return fail(Refusal::kMalformedComment, "the field " + std::string(key) + " appears twice");
  }
  // Presence is required even where the value may be empty, as in "depends=". After this loop the
  // fields[...] lookups find existing entries and insert nothing.
  for (std::string_view key : kKeys)
    if (!fields.count(key)) return fail(Refusal::kMalformedComment, "the field " + std::string(key) + " is missing");

  PackageInfo info;
  if (!IsSafeVersion(fields["version"]))
    return fail(Refusal::kUnsafeVersion, "the version is not 1 to 64 of [0-9A-Za-z.+~-], or is . or ..");
  info.version = fields["version"];
  if (!IsToken(fields["msv"], 64, ".+~-"))
    return fail(Refusal::kMalformedComment, "the minimum system version is not 1 to 64 of [0-9A-Za-z.+~-]");
  info.minimumSystemVersion = fields["msv"];
  if (!IsToken(fields["os"], 32, "_-") || !IsToken(fields["arch"], 32, "_-"))
    return fail(Refusal::kMalformedComment, "the system or architecture is not 1 to 32 of [0-9A-Za-z_-]");
  info.system = fields["os"];
  info.architecture = fields["arch"];
  if (!IsDecimal(fields["size"], &info.size))
    return fail(Refusal::kMalformedComment, "the size is not a decimal number of bytes");
  std::string_view depends = fields["depends"];
  // An empty list means no dependencies. For "libc6,zlib1g" the comma is at 5, then `start` is 6
  // and the last name runs to the end. A trailing comma leaves an empty name, which IsDependency
  // refuses.
  for (std::size_t start = 0; !depends.empty();) {
    std::size_t comma = depends.find(',', start);
    std::string_view name = depends.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!IsDependency(name)) return fail(Refusal::kMalformedComment, "a dependency is not a package name");
    info.depends.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return info;
}

// Reads with pread, so the descriptor's position does not move, and leaves the descriptor open.
// The result speaks for the bytes as they were read here; a file changed afterwards is no longer
// covered.
Verification VerifyPackage(int fd, const std::vector<PinnedKey>& keys) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Refuse(Refusal::kUnreadable, "cannot read the package: " + platform::ErrnoText(errno));
  if (!S_ISREG(status.st_mode)) return Refuse(Refusal::kUnreadable, "the package is not a regular file");
  // Taken once; the header size, the payload size and the hashing loop all use this value.
  const std::uint64_t fileSize = static_cast<std::uint64_t>(status.st_size);

  // The header: the magic line, the length line (at most 4 digits), the signature.
  std::string header(std::min<std::uint64_t>(fileSize, kMagicLine.size() + 5 + kMaximumSignatureSize), '\0');
  if (!ReadAt(fd, 0, header.data(), header.size()))
    return Refuse(Refusal::kUnreadable, "cannot read the package: " + platform::ErrnoText(errno));
  std::string_view rest = header;
  if (!rest.starts_with(kMagicLine)) {
    // A file shorter than the magic line but matching it so far counts as cut off, and so does an
    // empty file.
    if (kMagicLine.starts_with(rest)) return Refuse(Refusal::kTruncated, "the file ends inside the magic line");
    return Refuse(Refusal::kNotAPackage, "the file is not an update package");
  }
  rest.remove_prefix(kMagicLine.size());
  std::size_t newline = rest.find('\n');
  if (newline == std::string_view::npos) {
    // Four digits and a newline make 5 bytes. Fewer bytes without a newline mean the file ended; 5
    // or more mean the line is not a valid length.
    if (rest.size() < 5) return Refuse(Refusal::kTruncated, "the file ends inside the length line");
    return Refuse(Refusal::kMalformedHeader, "the length line is not a decimal number");
  }
  std::uint64_t signatureSize = 0;
  if (!IsDecimal(rest.substr(0, newline), &signatureSize) || signatureSize == 0 ||
      signatureSize > kMaximumSignatureSize)
    return Refuse(Refusal::kMalformedHeader, "the signature length is not a number from 1 to 4096");
  rest.remove_prefix(newline + 1);
  // The header buffer reserves those 5 bytes plus the largest signature, so too few bytes here
  // means the file itself is short.
  if (rest.size() < signatureSize) return Refuse(Refusal::kTruncated, "the file ends inside the signature");
  std::string parseError;
  std::optional<Signature> signature = ParseSignature(rest.substr(0, signatureSize), &parseError);
  if (!signature) return Refuse(Refusal::kMalformedHeader, parseError);
  // `rest` is a view into `header`, so the pointer difference is the size of the two lines before
  // the signature. With the length line "312\n" the payload starts at the magic line's size plus 4
  // plus 312.
  const std::uint64_t payloadOffset = (rest.data() - header.data()) + signatureSize;

  // VerifyDigest would refuse this too, but only after the whole payload was read, and as a bad
  // signature.
  if (signature->algorithm != "ED")
    return Refuse(Refusal::kUnsupportedAlgorithm, "the signature must be over the payload's BLAKE2b-512 digest");
  // The key id merely selects a key; it proves nothing until the signatures below verify with that
  // key.
  auto key = std::find_if(keys.begin(), keys.end(), [&](const PinnedKey& k) { return k.key.keyId == signature->keyId; });
  if (key == keys.end())
    return Refuse(Refusal::kUnknownKey, "no pinned key has the key id " + KeyIdText(signature->keyId));
  // Must come before ParseTrustedComment, so that no field is acted on before its signature holds.
  if (!VerifyTrustedComment(key->key, *signature))
    return Refuse(Refusal::kBadCommentSignature, "the trusted comment was not signed by " + key->name);

  Verification result;
  std::optional<PackageInfo> info = ParseTrustedComment(signature->trustedComment, &result.refusal, &result.reason);
  if (!info) return result;
  // Cannot wrap below zero: the signature was found to lie wholly inside the file.
  const std::uint64_t payloadSize = fileSize - payloadOffset;
  if (payloadSize < info->size)
    return Refuse(Refusal::kTruncated, "the payload has " + std::to_string(payloadSize) + " of its " +
                                           std::to_string(info->size) + " bytes");
  if (payloadSize > info->size)
    return Refuse(Refusal::kTrailingData, "the payload has " + std::to_string(payloadSize - info->size) +
                                              " bytes more than the signed size");

  // Hashing in chunks of 256 KiB keeps memory use constant: a payload of 600 KiB is read as 256,
  // 256 and 88.
  Blake2b512 hash;
  std::string buffer(256 * 1024, '\0');
  for (std::uint64_t offset = payloadOffset; offset < fileSize;) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), fileSize - offset));
    if (!ReadAt(fd, offset, buffer.data(), chunk))
      return Refuse(Refusal::kTruncated, "the payload could not be read to its signed size");
    hash.Update(buffer.data(), chunk);
    offset += chunk;
  }
  // The last gate. `info`, `signer` and `payloadOffset` are filled in only after it.
  if (!VerifyDigest(key->key, *signature, hash.Finish()))
    return Refuse(Refusal::kBadSignature, "the payload was not signed by " + key->name);

  result.info = std::move(*info);
  result.signer = key->name;
  result.payloadOffset = payloadOffset;
  return result;
}

}  // namespace updatepackage
