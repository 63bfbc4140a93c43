#pragma once
// Bookmark data: a small versioned record that names a file-system item so that another
// process can find it again. Layout (little-endian):
//   "OSTRELBM" | u32 version (1) | u64 device | u64 inode | u32 path length | path bytes
// The path is absolute; device and inode are those of the item when the bookmark was made.
// An item is found again by its path only: one moved since is not followed (stale tells a
// replaced one apart, and one now reached through a symbolic link).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace bookmark {

// Makes bookmark data for an existing item given by an absolute path. On failure `error`
// says why and `errorNumber` gets the errno value of the cause (EINVAL for a relative path).
std::string CreateBookmark(const std::string& path, platform::Error* error = nullptr, int* errorNumber = nullptr);

struct Resolved {
  std::string path;
  // The item at the path is not the one bookmarked (replaced since), or the path no longer
  // leads to it directly: it passes through a symbolic link or is not in its plainest form.
  // A bookmark made of an item's real path is reached through no link; a link found on the
  // way later was put there since.
  bool stale = false;
  // Nothing is at the path (`error` says so): `path` holds the path all the same.
  bool missing = false;
  platform::Error error;
};

Resolved ResolveBookmark(std::string_view data);

// The refusal of data of `size` bytes for being too large ("Data is too large"), or no error.
platform::Error CheckDataSize(std::uint64_t size);

// The path of the item the data resolves to, or an error whose text says why not.
std::pair<std::string, platform::Error> PathFromBookmark(std::string_view data);

}  // namespace bookmark
