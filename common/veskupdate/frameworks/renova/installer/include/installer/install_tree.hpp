#pragma once
// The installed tree and the installer's state:
//
//   <root>/versions/<version>/   one complete tree per installed version (folders 0755)
//   <root>/current               symbolic link "versions/<version>": the version that runs
//   <root>/previous              symbolic link to the version that ran before
//   <root>/staging/              (0700) trees being extracted, on the same file system
//   <state>/                     (0700) the lock and the copies of packages being installed
//   <state>/staging/
//
// A new tree is extracted into <root>/staging, synced, renamed into versions/ and only then
// made current by renaming a new link over `current`, so a crash at any moment leaves
// `current` naming a complete tree. Whatever a crash leaves in the staging folders is
// removed by the next installer run (CleanStaging).
#include <optional>
#include <string>

#include "process/unique_fd.hpp"

namespace installer {

struct Layout {
  std::string root = "/opt/ostrel";
  std::string state = "/var/lib/ostrel";
};

class InstallTree {
 public:
  // Opens the tree, making the folders that are missing; null with `error` otherwise.
  static std::unique_ptr<InstallTree> Open(const Layout& layout, std::string* error);

  // Takes the one installer lock (never waits); false when another run holds it.
  bool TryLock();

  // Removes everything in both staging folders.
  bool CleanStaging(std::string* error);

  // A copy of the package open on `fd` in <state>/staging, read from its start, at most
  // `maximumSize` bytes, synced. Empty with `error` when it fails, and the errno value of
  // the cause in `errorNumber` (0 when none: the package is too large or not a file).
  process::UniqueFd CopyPackage(int fd, std::uint64_t maximumSize, std::string* error, int* errorNumber = nullptr);

  // A new empty folder in <root>/staging; its path relative to the root goes to `name`.
  process::UniqueFd MakeStagingFolder(std::string* name, std::string* error);

  // Syncs the staged tree `name` and renames it to versions/<version>, replacing a tree of
  // that version that is neither current nor previous.
  bool Commit(const std::string& name, const std::string& version, std::string* error);

  // Makes versions/<version> current and the old current previous.
  bool Switch(const std::string& version, std::string* error);
  // Makes previous current and current previous.
  bool Rollback(std::string* error);
  // Removes the trees that are neither current nor previous nor running (best effort).
  void RemoveUnusedVersions();
  // Removes versions/<version> unless it is current or previous (after a failed check) or a
  // process runs a program from it.
  void RemoveVersion(const std::string& version);

  // The version a link names; unset when the link is missing or not "versions/<safe name>".
  std::optional<std::string> CurrentVersion() const { return LinkedVersion("current"); }
  std::optional<std::string> PreviousVersion() const { return LinkedVersion("previous"); }

  const Layout& layout() const { return layout_; }
  std::string VersionPath(const std::string& version) const { return layout_.root + "/versions/" + version; }

 private:
  InstallTree() = default;
  std::optional<std::string> LinkedVersion(const char* link) const;
  bool PointLink(const char* link, const std::string& version, std::string* error);

  Layout layout_;
  process::UniqueFd root_;
  process::UniqueFd state_;
  process::UniqueFd lock_;
};

}  // namespace installer
