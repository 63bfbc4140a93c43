/*
 * Unpacks a package's payload into an already open folder, one entry at a time, and stops at the
 * first entry it will not accept. A path is split into checked components, missing folders above
 * it are made, and the entry is then created by its bare name inside its parent's descriptor. The
 * running ExtractResult carries the entry and byte counts into success and failure alike. A
 * failure leaves what was written so far in the folder, for the caller to discard.
 */
#include "installer/extract.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "process/unique_fd.hpp"
#include "process/write_all.hpp"
#include "updatepackage/payload.hpp"

namespace installer {

namespace {

constexpr std::size_t kMaximumPathLength = 1024;
constexpr std::size_t kMaximumComponentLength = 255;

// The path's components when it is a safe relative path ("./" prefixes and a trailing "/"
// allowed), else empty. The archive's root entry "." gives one component ".".
std::vector<std::string> Components(std::string_view path) {
  // An empty result means refusal, so the root entry has to come back as "." and not as nothing.
  // "./a//b/" gives {"a", "b"}, "./" gives {"."}, and "a/../b" is refused although it would stay
  // inside the folder.
  if (path.empty() || path.size() > kMaximumPathLength || path.front() == '/') return {};
  std::vector<std::string> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.size() > kMaximumComponentLength || part.find('\0') != std::string_view::npos) return {};
    parts.emplace_back(part);
  }
  if (parts.empty()) parts.emplace_back(".");
  return parts;
}

// The count is raised before an entry is checked, so the number in the reason starts at 1; 0 means
// the failure came before the first entry. A systemError of 0 tells a refusal from a failed system
// call.
ExtractResult Fail(ExtractResult result, const std::string& reason) {
  result.ok = false;
  result.systemError = 0;
  result.reason = "entry " + std::to_string(result.entries) + ": " + reason;
  return result;
}

// The same for a failed system call, whose errno is kept.
ExtractResult FailSystem(ExtractResult result, const std::string& what) {
  // Saved first, because building the texts below may change errno.
  int number = errno;
  result = Fail(std::move(result), what + ": " + platform::ErrnoText(number));
  result.systemError = number;
  return result;
}

}  // namespace

// Returns the descriptor, or -1 with errno set. The kernel applies the resolve rules during the
// lookup itself, so no component can be swapped for a link between a check and the open.
int OpenBeneath(int folderFd, const std::string& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC | O_NOFOLLOW;
  // openat2 fails with EINVAL when a mode is given without a flag that creates a file.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (;;) {
    long fd = ::syscall(SYS_openat2, folderFd, path.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
}

ExtractResult ExtractPayload(int packageFd, std::uint64_t payloadOffset, int folderFd, const ExtractLimits& limits,
                             const std::function<void(std::uint64_t)>& progress) {
  ExtractResult result;
  std::string error;
  auto reader = updatepackage::PayloadReader::Open(packageFd, payloadOffset, &error);
  if (!reader) return Fail(result, error);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    std::optional<updatepackage::PayloadEntry> entry = reader->Next(&error);
    if (!entry) {
      if (!error.empty()) return Fail(result, "damaged archive: " + error);
      break;
    }
    ++result.entries;
    if (result.entries > limits.maximumEntries) return Fail(result, "too many entries");
    std::vector<std::string> parts = Components(entry->path);
    if (parts.empty()) return Fail(result, "a path that is absolute, empty, too long or holds \"..\"");
    using Type = updatepackage::PayloadEntry::Type;
    if (entry->type != Type::kRegular && entry->type != Type::kDirectory)
      return Fail(result, "neither a regular file nor a folder");
    if (entry->mode & (S_ISUID | S_ISGID | S_ISVTX)) return Fail(result, "set-id or sticky bit");
    if (parts.size() == 1 && parts[0] == ".") {
      if (entry->type != Type::kDirectory) return Fail(result, "the tree's root is not a folder");
      continue;
    }

    // Folders on the way that the archive did not list come first.
    std::string path;
    // For {"a", "b", "c"} this tries "a", then "a/b", and leaves path at "a/b" for the open below.
    // Any error but ENOENT, such as a file or link in the way, ends the extraction.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      path += (i ? "/" : "") + parts[i];
      process::UniqueFd parent(OpenBeneath(folderFd, path, O_PATH | O_DIRECTORY));
      if (parent) continue;
      if (errno != ENOENT || ::mkdirat(folderFd, path.c_str(), 0755) != 0)
        return FailSystem(result, "cannot make a folder on the way");
    }
    std::string parentPath = path.empty() ? std::string(".") : path;
    process::UniqueFd parent(OpenBeneath(folderFd, parentPath, O_PATH | O_DIRECTORY));
    if (!parent) return FailSystem(result, "cannot open the folder on the way");
    const std::string& name = parts.back();

    if (entry->type == Type::kDirectory) {
      if (::mkdirat(parent.get(), name.c_str(), 0755) != 0) {
        // A folder made on the way for an earlier entry is listed later: that is no repeat.
        struct stat existing {};
        if (errno != EEXIST || ::fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(existing.st_mode))
          return FailSystem(result, "cannot make the folder");
      }
      continue;
    }

    // The stated size is tested before the file is created; the loop below tests the bytes really
    // read, so the limit does not rest on what the archive states.
    if (result.bytes + entry->size > limits.maximumBytes) return Fail(result, "the payload is too large");
    // One execute bit for anyone makes the file 0755, so 0700 becomes 0755 and 0640 becomes 0644.
    mode_t mode = (entry->mode & 0111) ? 0755 : 0644;
    // O_EXCL makes a second entry of the same path fail instead of overwriting the first.
    process::UniqueFd file(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return FailSystem(result, "cannot create the file");
    for (;;) {
      ssize_t n = reader->Read(buffer.data(), buffer.size(), &error);
      if (n < 0) return Fail(result, "damaged archive: " + error);
      if (n == 0) break;
      result.bytes += static_cast<std::uint64_t>(n);
      if (result.bytes > limits.maximumBytes) return Fail(result, "the payload is too large");
      if (!process::WriteAll(file.get(), buffer.data(), static_cast<std::size_t>(n)))
        return FailSystem(result, "cannot write the file");
      // Reports the total over the files so far, not the current file's share.
      if (progress) progress(result.bytes);
    }
    // The umask must not decide the mode.
    if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0)
      return FailSystem(result, "cannot finish the file");
  }
  result.ok = true;
  return result;
}

}  // namespace installer
