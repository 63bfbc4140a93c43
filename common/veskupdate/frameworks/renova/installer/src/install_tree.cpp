/*
 * Keeps the installed versions on disk and decides which one is current. A new tree is built in a
 * staging folder under the root, moved into versions/ by Commit, and made current by Switch, which
 * repoints a symbolic link. Changes are prepared in staging and put in place with a rename, so an
 * interrupted step leaves leftovers in staging, where CleanStaging finds them, and not a half-made
 * version. The lock, the package copies and their own staging folder live in the separate state
 * folder. Open comes first, since the other methods work from the descriptors it sets.
 */
#include "installer/install_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/error.hpp"
#include "process/write_all.hpp"
#include "updatepackage/package.hpp"

namespace installer {

namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to be called before anything else can change it. Returning false lets
// callers fail in one statement.
bool Fail(std::string* error, const std::string& what) {
  *error = what + ": " + platform::ErrnoText(errno);
  return false;
}

// Opens (making it first when missing) the folder `path` with `mode`; an existing folder
// keeps its mode unless `enforce`.
process::UniqueFd OpenFolder(int at, const std::string& path, mode_t mode, bool enforce, std::string* error) {
  // EEXIST also covers a file or link of that name; the open below then refuses it through
  // O_DIRECTORY and O_NOFOLLOW.
  if (::mkdirat(at, path.c_str(), mode) != 0 && errno != EEXIST) {
    Fail(error, "cannot make " + path);
    return {};
  }
  process::UniqueFd fd(::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    Fail(error, "cannot open " + path);
    return {};
  }
  if (enforce && ::fchmod(fd.get(), mode) != 0) {
    Fail(error, "cannot set the mode of " + path);
    return {};
  }
  return fd;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);  // removes links themselves, never what they name
}

bool SyncFolder(int fd) { return ::fsync(fd) == 0; }

// Whether a process runs a program from beneath `folder`: an application or service started
// from a version's tree goes on loading its helpers, pages and libraries from there.
bool RunsFrom(const std::string& folder) {
  // The slash keeps "versions/1.1" from matching a program under "versions/1.10".
  const std::string prefix = folder + "/";
  std::error_code code;
  for (fs::directory_iterator it("/proc", code), end; !code && it != end; it.increment(code)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    // A process that has ended, or whose link cannot be read, sets `gone` and is passed over.
    const std::string program = fs::read_symlink(it->path() / "exe", gone).string();
    if (!gone && program.starts_with(prefix)) return true;
  }
  return false;
}

std::string RandomName(const char* prefix) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[12];
  arc4random_buf(bytes, sizeof bytes);
  std::string name = prefix;
  for (unsigned char b : bytes) name += kLetters[b % 36];
  return name;
}

}  // namespace

// The umask is set for the whole process, so that folders made with 0755 get exactly that mode.
// Both staging folders are forced back to 0700 even when they already exist.
std::unique_ptr<InstallTree> InstallTree::Open(const Layout& layout, std::string* error) {
  std::unique_ptr<InstallTree> tree(new InstallTree);
  tree->layout_ = layout;
  ::umask(022);
  tree->root_ = OpenFolder(AT_FDCWD, layout.root, 0755, false, error);
  if (!tree->root_) return nullptr;
  tree->state_ = OpenFolder(AT_FDCWD, layout.state, 0700, true, error);
  if (!tree->state_) return nullptr;
  if (!OpenFolder(tree->root_.get(), "versions", 0755, false, error) ||
      !OpenFolder(tree->root_.get(), "staging", 0700, true, error) ||
      !OpenFolder(tree->state_.get(), "staging", 0700, true, error))
    return nullptr;
  return tree;
}

// False means either that another process holds the lock or that the lock file could not be
// opened. The lock lasts as long as the descriptor kept in lock_ stays open.
bool InstallTree::TryLock() {
  lock_.reset(::openat(state_.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return lock_ && ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0;
}

// Empties both folders whole, including anything another process is still staging, so the lock has
// to be held first. A failed removal is ignored; a folder that cannot be listed is an error.
bool InstallTree::CleanStaging(std::string* error) {
  for (const std::string& folder : {layout_.root + "/staging", layout_.state + "/staging"}) {
    std::error_code code;
    for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
      RemoveTree(it->path().string());
    if (code) {
      *error = "cannot clean " + folder + ": " + code.message();
      return false;
    }
  }
  return true;
}

// Copies the package into the state folder, so that later steps can work on bytes the caller's
// file no longer affects. errorNumber stays 0 when the input is refused as too large or not a
// regular file, and takes errno when opening, reading, writing or syncing fails.
process::UniqueFd InstallTree::CopyPackage(int fd, std::uint64_t maximumSize, std::string* error, int* errorNumber) {
  int ignored = 0;
  if (!errorNumber) errorNumber = &ignored;
  *errorNumber = 0;
  auto fail = [&](const std::string& what) {
    *errorNumber = errno;
    Fail(error, what);
    return process::UniqueFd();
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "the package is not an open regular file";
    return {};
  }
  // Known to be too large: refused before a byte is copied (one that grows while it is
  // copied is stopped at the cap below).
  if (static_cast<std::uint64_t>(info.st_size) > maximumSize) {
    *error = "the package is too large";
    return {};
  }
  std::string name = "staging/" + RandomName("package-");
  process::UniqueFd copy(::openat(state_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) return fail("cannot make the package's copy");
  std::vector<char> buffer(1 << 16);
  std::uint64_t offset = 0;
  for (;;) {
    // pread with its own offset starts at byte 0 wherever the caller's descriptor stands, and
    // leaves that position alone.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read the package");
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    if (offset > maximumSize) {
      *error = "the package is too large";
      return {};
    }
    if (!process::WriteAll(copy.get(), buffer.data(), static_cast<std::size_t>(n)))
      return fail("cannot write the package's copy");
  }
  if (::fsync(copy.get()) != 0) return fail("cannot sync the package's copy");
  return copy;
}

// The name handed back is relative to the root, which is the form Commit expects. Mode 0700 keeps
// other users out of the unfinished tree until Commit opens it up.
process::UniqueFd InstallTree::MakeStagingFolder(std::string* name, std::string* error) {
  *name = "staging/" + RandomName("tree-");
  if (::mkdirat(root_.get(), name->c_str(), 0700) != 0) {
    Fail(error, "cannot make the staging folder");
    return {};
  }
  process::UniqueFd fd(::openat(root_.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) Fail(error, "cannot open the staging folder");
  return fd;
}

bool InstallTree::Commit(const std::string& name, const std::string& version, std::string* error) {
  process::UniqueFd staged(::openat(root_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The tree's contents must reach the disk before the rename does; otherwise a crash could leave
  // a version folder with missing or empty files.
  if (!staged || ::syncfs(staged.get()) != 0 || ::fchmod(staged.get(), 0755) != 0)
    return Fail(error, "cannot sync the new tree");
  std::string target = "versions/" + version;
  if (::faccessat(root_.get(), target.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    if (CurrentVersion() == version) {
      *error = "version " + version + " is the current one";
      return false;
    }
    // An older tree of the same version (one that was rolled back, or left by a failed
    // check) goes to staging first, so the rename below never meets it.
    std::string old = "staging/" + RandomName("old-");
    if (::renameat(root_.get(), target.c_str(), root_.get(), old.c_str()) != 0)
      return Fail(error, "cannot set aside the old tree of " + version);
    RemoveTree(layout_.root + "/" + old);
  }
  // A rename onto a folder that is not empty fails, which is why an older tree had to move away
  // first.
  if (::renameat(root_.get(), name.c_str(), root_.get(), target.c_str()) != 0)
    return Fail(error, "cannot move the new tree into place");
  process::UniqueFd versions(::openat(root_.get(), "versions", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!versions || !SyncFolder(versions.get())) return Fail(error, "cannot sync the versions folder");
  return true;
}

// Accepts a target of the form PointLink writes, "versions/" and a safe version; anything else
// counts as no version. A target cut off at 255 bytes cannot pass for a shorter version, as 246
// characters would remain after the prefix and a safe version has at most 64.
std::optional<std::string> InstallTree::LinkedVersion(const char* link) const {
  char target[256];
  ssize_t n = ::readlinkat(root_.get(), link, target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  std::string text(target, static_cast<std::size_t>(n));
  constexpr std::string_view kPrefix = "versions/";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string version = text.substr(kPrefix.size());
  if (!updatepackage::IsSafeVersion(version)) return std::nullopt;
  return version;
}

// A link cannot be rewritten in place, so a new one is made in staging and renamed over the old:
// readers see the old target or the new one, with no moment in between without a link. The target
// is relative to the root, so it resolves once the link has moved there.
bool InstallTree::PointLink(const char* link, const std::string& version, std::string* error) {
  std::string temporary = "staging/" + RandomName("link-");
  if (::symlinkat(("versions/" + version).c_str(), root_.get(), temporary.c_str()) != 0)
    return Fail(error, "cannot make the new link");
  if (::renameat(root_.get(), temporary.c_str(), root_.get(), link) != 0) {
    // unlinkat may change errno, and the message below must give the rename's error.
    int saved = errno;
    ::unlinkat(root_.get(), temporary.c_str(), 0);
    errno = saved;
    return Fail(error, std::string("cannot replace ") + link);
  }
  if (!SyncFolder(root_.get())) return Fail(error, "cannot sync the install folder");
  return true;
}

// With current at 1.1 and previous at 1.0, switching to 1.2 points previous at 1.1 and then
// current at 1.2. A crash in between leaves 1.1 current. Switching to the version already current
// leaves previous alone, so the way back is not lost.
bool InstallTree::Switch(const std::string& version, std::string* error) {
  std::optional<std::string> old = CurrentVersion();
  if (old && *old != version && !PointLink("previous", *old, error)) return false;
  return PointLink("current", version, error);
}

// Swaps the two links, so a second rollback returns to the newer version. The older tree must
// still be there, or current would point at nothing.
bool InstallTree::Rollback(std::string* error) {
  std::optional<std::string> current = CurrentVersion();
  std::optional<std::string> previous = PreviousVersion();
  if (!previous || ::faccessat(root_.get(), ("versions/" + *previous).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = "there is no previous version";
    return false;
  }
  // Current first: a crash between the two renames leaves both links on the older tree,
  // which is complete.
  if (!PointLink("current", *previous, error)) return false;
  return !current || PointLink("previous", *current, error);
}

void InstallTree::RemoveVersion(const std::string& version) {
  if (CurrentVersion() == version || PreviousVersion() == version) return;
  // A tree still in use stays; a later install removes it once nothing runs from it.
  if (RunsFrom(layout_.root + "/versions/" + version)) return;
  // Moved out of versions/ before it is deleted, so an interrupted removal does not leave a
  // partial tree under a version's name.
  std::string old = "staging/" + RandomName("old-");
  if (::renameat(root_.get(), ("versions/" + version).c_str(), root_.get(), old.c_str()) == 0)
    RemoveTree(layout_.root + "/" + old);
}

void InstallTree::RemoveUnusedVersions() {
  std::optional<std::string> current = CurrentVersion(), previous = PreviousVersion();
  std::error_code code;
  // Names are gathered first because RemoveVersion takes folders out of the one being listed. An
  // unset link equals no name, so without links every listed folder is a candidate; RemoveVersion
  // still spares those in use.
  std::vector<std::string> unused;
  for (fs::directory_iterator it(layout_.root + "/versions", code), end; !code && it != end; it.increment(code)) {
    std::string name = it->path().filename().string();
    if (name != current && name != previous) unused.push_back(name);
  }
  for (const std::string& name : unused) RemoveVersion(name);
}

}  // namespace installer
