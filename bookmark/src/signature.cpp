/*
 * Appends keyed tags to bookmarks, makes separate tags for settings, and keeps the signing key in
 * a file. Signing and checking build their message through the same helper, so changing a
 * message's layout makes tags made earlier fail. A check computes the tag again and compares it
 * with the one given. No key is held in memory between calls: LoadOrCreateSigningKey hands it out,
 * and the other functions take it as an argument.
 */
#include "bookmark/signature.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace bookmark {
namespace {

constexpr std::string_view kSignatureMagic = "OSTRELSG";
constexpr size_t kTagSize = 32;
// Tie each tag to its purpose: the key signs nothing else the same way.
constexpr std::string_view kContext{"ostrel-bookmark\0", 16};
// The explicit length keeps the trailing NUL, which a view made from the bare literal would drop.
// That NUL stands where this context has a '-' after "ostrel-bookmark", so a message of one kind
// can't equal one of the other.
constexpr std::string_view kSettingsContext{"ostrel-bookmark-settings\0", 25};

void PutLength(std::string& out, std::uint64_t length) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
}

std::string Tag(std::string_view message, std::string_view key) {
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), tag, &length);
  return std::string(reinterpret_cast<const char*>(tag), length);
}

std::string BookmarkTag(std::string_view bookmark, std::string_view key) {
  std::string message(kContext);
  message.append(bookmark);
  return Tag(message, key);
}

// The bookmark's length comes first, so no split of the same bytes into another bookmark
// and other settings gives the same message.
std::string SettingsTag(std::string_view bookmark, std::string_view settings, std::string_view key) {
  // Bookmark "ab" with settings "c" and bookmark "a" with settings "bc" both join to "abc"; the
  // lengths 2 and 1 keep their messages apart.
  std::string message(kSettingsContext);
  PutLength(message, bookmark.size());
  message.append(bookmark);
  message.append(settings);
  return Tag(message, key);
}

platform::Error Failure(const std::string& what, const std::string& path, int code) {
  return platform::Error(what + " " + path + ": " + platform::ErrnoText(code));
}

// Makes every missing folder above `path`, each readable by its owner only.
void MakeFolders(const std::string& path) {
  // The search starts past the root slash and stops at the last one, so "/a/b/key" makes "/a" and
  // "/a/b" but not "key". Results are ignored: a folder that exists keeps its mode, and a real
  // failure shows when the temporary file is made.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

std::pair<std::string, platform::Error> ReadKey(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO from hanging the
  // open. The checks below use fstat on this descriptor, so the file judged is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {{}, Failure("Cannot open the signing key", path, errno)};
  struct stat info {};
  // One byte more than a key is asked for, so a longer file gives 33 instead of 32 and is refused
  // like a short one.
  std::string key(kSigningKeySize + 1, '\0');
  ssize_t got = -1;
  platform::Error error;
  if (::fstat(fd, &info) != 0) {
    error = Failure("Cannot look at the signing key", path, errno);
  } else if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    error = platform::Error("The signing key " + path + " is not a private file of this user");
  } else if ((got = ::read(fd, key.data(), key.size())) != static_cast<ssize_t>(kSigningKeySize)) {
    error = platform::Error("The signing key " + path + " is damaged");
  }
  ::close(fd);
  if (error) return {{}, error};
  key.resize(kSigningKeySize);
  return {key, {}};
}

}  // namespace

std::string SignBookmark(std::string_view bookmark, std::string_view key) {
  std::string data(bookmark);
  data.append(kSignatureMagic);
  data.append(BookmarkTag(bookmark, key));
  return data;
}

Checked CheckBookmark(std::string_view data, std::string_view key) {
  const size_t trailer = kSignatureMagic.size() + kTagSize;
  // The trailer is 8 + 32 = 40 bytes: in 100 bytes of data the magic is looked for at offset 60
  // and the tag fills the last 32.
  if (data.size() < trailer || data.substr(data.size() - trailer, kSignatureMagic.size()) != kSignatureMagic) {
    return {data, false};
  }
  // The result is a view into the caller's data, which must outlive it. With an empty key the
  // trailer is still cut off, but the bookmark stays unverified.
  Checked checked{data.substr(0, data.size() - trailer), false};
  if (key.empty()) return checked;
  const std::string expected = BookmarkTag(checked.bookmark, key);
  checked.verified = CRYPTO_memcmp(expected.data(), data.data() + data.size() - kTagSize, kTagSize) == 0;
  return checked;
}

std::string SignSettings(std::string_view bookmark, std::string_view settings, std::string_view key) {
  if (key.empty()) return {};
  return SettingsTag(bookmark, settings, key);
}

bool CheckSettings(std::string_view bookmark, std::string_view settings, std::string_view tag, std::string_view key) {
  // The size must be settled first, because CRYPTO_memcmp reads exactly kTagSize bytes from both
  // sides, in a time that doesn't depend on where they differ.
  if (key.empty() || tag.size() != kTagSize) return false;
  const std::string expected = SettingsTag(bookmark, settings, key);
  return CRYPTO_memcmp(expected.data(), tag.data(), kTagSize) == 0;
}

std::pair<std::string, platform::Error> LoadOrCreateSigningKey(const std::string& path) {
  if (path.empty() || path.front() != '/') return {{}, platform::Error("The signing key needs an absolute path")};
  // Only ENOENT leads on to making a key; with any other outcome ReadKey reports what is wrong
  // with the file there.
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return ReadKey(path);

  MakeFolders(path);
  unsigned char fresh[kSigningKeySize];
  if (RAND_bytes(fresh, sizeof fresh) != 1) return {{}, platform::Error("No random bytes for a signing key")};
  // The temporary file sits beside the final name because link() can't cross file systems. mkstemp
  // writes the chosen name back into this string, which the later calls use.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // mode 0600
  if (fd < 0) return {{}, Failure("Cannot make the signing key", path, errno)};
  // The bytes are synced before the link, so the final name is not given to a key still waiting to
  // be written out.
  const bool written = ::write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && ::fsync(fd) == 0;
  // Saved at once, since close and unlink may change errno.
  const int writeError = errno;
  ::close(fd);
  OPENSSL_cleanse(fresh, sizeof fresh);
  if (!written) {
    ::unlink(temporary.c_str());
    return {{}, Failure("Cannot write the signing key", path, writeError)};
  }
  // link() never replaces: when another program made the key first, its key is the one.
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && linkError != EEXIST) return {{}, Failure("Cannot make the signing key", path, linkError)};
  // The local copy is already wiped, and the file may hold another program's key, so the result
  // comes from disk either way.
  return ReadKey(path);
}

}  // namespace bookmark
