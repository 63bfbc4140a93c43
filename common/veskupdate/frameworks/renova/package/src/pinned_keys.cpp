/*
 * Loads the pinned public keys from a folder and works out where that folder lies for the running
 * program. Owner and mode are checked on open descriptors rather than on paths, so what was
 * checked is also what gets read. Keys are gathered in a local list that reaches the caller only
 * when the whole folder has passed.
 */
#include "updatepackage/pinned_keys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/error.hpp"
#include "process/unique_fd.hpp"

namespace updatepackage {
namespace {

constexpr std::size_t kMaximumKeyFileSize = 1024;

// Owned by root or by whoever runs the check, and writable by nobody else.
bool IsTrusted(const struct stat& status) {
  // Mode 0644 passes; 0664 fails because the group write bit is set.
  return (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

}  // namespace

bool IsKeyName(std::string_view name) {
  // The empty test must precede name[0]. Spaces are allowed; bytes above 127 fail whether char is
  // signed or not.
  return !name.empty() && name.size() <= 64 && name[0] != '.' &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= ' ' && c <= '~' && c != '/'; });
}

bool LoadPinnedKeys(const std::string& directory, std::vector<PinnedKey>* keys, std::string* error) {
  keys->clear();
  std::vector<PinnedKey> found;
  // O_NOFOLLOW refuses a symbolic link as the last path component; links earlier in the path are
  // still followed.
  process::UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!folder) return Fail(error, "cannot open the update keys folder " + directory + ": " + platform::ErrnoText(errno));
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0 || !IsTrusted(status))
    return Fail(error, "the update keys folder " + directory + " must belong to root or to this user, and be writable by its owner only");

  // fdopendir takes the descriptor over; give it a copy so `folder` stays ours.
  process::UniqueFd listing = folder.Duplicate();
  DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
  if (!dir) return Fail(error, "cannot list the update keys folder: " + platform::ErrnoText(errno));
  // Given up only after fdopendir has succeeded: from then on closedir closes the descriptor, and
  // before that `listing` does.
  listing.release();
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // The length test skips a file called just ".pub", whose key name would be empty.
    if (name.size() > 4 && name.ends_with(".pub")) names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the key order, and which fault is reported first,
  // repeatable.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaximumPinnedKeys) return Fail(error, "the update keys folder holds more than 64 keys");

  for (const std::string& file : names) {
    std::string name = file.substr(0, file.size() - 4);
    if (!IsKeyName(name)) return Fail(error, "the key file name " + file + " is not a key name");
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then refuses.
    process::UniqueFd fd(::openat(folder.get(), file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return Fail(error, "cannot open the key " + file + ": " + platform::ErrnoText(errno));
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || !IsTrusted(status))
      return Fail(error, "the key " + file + " is not a regular file of root or this user, writable by its owner only");
    if (static_cast<std::size_t>(status.st_size) > kMaximumKeyFileSize)
      return Fail(error, "the key " + file + " is larger than a public key");
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 means the file became shorter after fstat, which is a fault as well.
      if (n <= 0) return Fail(error, "cannot read the key " + file);
      done += static_cast<std::size_t>(n);
    }
    std::string parseError;
    std::optional<PublicKey> key = ParsePublicKey(text, &parseError);
    if (!key) return Fail(error, "the key " + file + " is not a public key: " + parseError);
    // VerifyPackage takes the first key whose id matches, so with two alike the reported signer
    // would depend on the order.
    for (const PinnedKey& other : found)
      if (other.key.keyId == key->keyId)
        return Fail(error, "the keys " + other.name + " and " + name + " have the same key id");
    found.push_back({std::move(name), *key});
  }
  *keys = std::move(found);
  return true;
}

std::string PinnedKeysDirectoryOfThisTree() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // Three steps up lead from the program to the tree: /opt/x/lib/ostrel/helper gives /opt/x, and
  // so /opt/x/share/ostrel/update-keys.
  return (self.parent_path().parent_path().parent_path() / "share/ostrel/update-keys").string();
}

}  // namespace updatepackage
