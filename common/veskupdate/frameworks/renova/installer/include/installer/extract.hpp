#pragma once
// Extraction of a verified payload into a folder that root owns, refusing everything that is
// not plainly a file or a folder of the new tree.
//
// Every entry is created beneath the folder (openat2 with RESOLVE_BENEATH and no symbolic
// links followed), never replacing anything. Accepted: regular files and folders whose
// paths are relative, without "..", empty or over-long components. Refused, failing the
// whole extraction: links (symbolic or hard), devices, FIFOs, sockets, set-id or sticky bits,
// a second entry for one path, and payloads over the caps. Owners come from the installer
// (root), never the archive; modes are 0755 for folders and for files with any execute bit,
// 0644 for the other files.
#include <cstdint>
#include <functional>
#include <string>

namespace installer {

struct ExtractLimits {
  std::uint64_t maximumBytes = std::uint64_t(4) << 30;
  std::uint64_t maximumEntries = 200'000;
};

struct ExtractResult {
  bool ok = false;
  // Why it failed, for a person; names the entry's position, never bytes of its path.
  std::string reason;
  // The errno value when the system failed (a full disk: ENOSPC), 0 when the payload did.
  int systemError = 0;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// Extracts the payload of the package open on `packageFd` (starting at `payloadOffset`)
// into the empty folder open on `folderFd`. Files are synced before this returns.
// `progress` learns the bytes written so far.
ExtractResult ExtractPayload(int packageFd, std::uint64_t payloadOffset, int folderFd, const ExtractLimits& limits,
                             const std::function<void(std::uint64_t bytes)>& progress = {});

// Opens `path` (relative) beneath `folderFd` as openat(2) would with `flags`, resolving no
// symbolic link and never leaving the folder. -1 with errno set on failure.
int OpenBeneath(int folderFd, const std::string& path, int flags, mode_t mode = 0);

}  // namespace installer
