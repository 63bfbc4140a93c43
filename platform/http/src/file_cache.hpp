#pragma once
// Small files that have stayed unchanged for a while, kept in memory per thread, so that a
// busy site answers its small files with one stat of the path instead of opening, reading
// and closing them for every request.
//
// An entry is used only while a fresh stat of the same path shows the very same file in the
// very same state: device, inode, size, modification and change time. The change time moves
// with every write, truncation, chmod, link or rename and cannot be set by anyone, so an
// edited or replaced file is never answered from memory. File times are kept at a coarse
// granularity, so two writes close together can leave the same times behind; a file is
// therefore kept only once both its times are older than the settle time: every later
// change then carries a newer time than the one remembered.
//
// Entries are filled only by requests that the normal, confined path (openat2 beneath the
// folder) answered with that file, so the cache never widens what can be reached: a stat of
// a path that now leads elsewhere finds another file, and the entry is not used.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::http::detail {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp& other) const;
};

struct FileCacheEntry {
  FileStamp stamp;
  std::string content;
};

class FileCache {
 public:
  // Larger files go out with sendfile; they gain little from memory.
  static constexpr std::size_t kMaxFileSize = 16 * 1024;
  // What one thread keeps at most; past either bound the thread starts afresh.
  static constexpr std::size_t kMaxBytes = 2 << 20;
  static constexpr std::size_t kMaxEntries = 1024;

  using Entry = FileCacheEntry;

  // This thread's cache.
  static FileCache& Local();

  // The entry of `owner`'s file at `path` (beneath the folder `root`) when the file there is
  // still the one remembered; null otherwise (also when the stat fails).
  const Entry* Find(std::uint64_t owner, int root, std::string_view path, struct stat* st);

  // Whether a file in state `st` may be kept: a regular file of at most kMaxFileSize bytes
  // whose times both lie at least `settle` in the past.
  static bool Keepable(const struct stat& st, std::chrono::nanoseconds settle);

  // Keeps `content` as `owner`'s file at `path`; returns the entry.
  const Entry& Put(std::uint64_t owner, std::string_view path, const struct stat& st, std::string content);

 private:
  void Key(std::uint64_t owner, std::string_view path);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::string key_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace platform::http::detail
