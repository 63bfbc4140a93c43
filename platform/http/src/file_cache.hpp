#pragma once
// Files of a published folder that have stayed unchanged for a while, kept by its file
// server so that a busy site answers them with one stat of the path instead of opening,
// reading and closing them for every request: small files as their bytes, larger ones as an
// open descriptor that sendfile reads from.
//
// An entry is used only while a fresh stat of the same path shows the very same file in the
// very same state: device, inode, size, modification and change time. The change time moves
// with every write, truncation, chmod, link or rename and cannot be set by anyone, so an
// edited, replaced or newly forbidden file is never answered from memory. File times are
// kept at a coarse granularity, so two changes close together can leave the same times
// behind; a file is therefore kept only once both its times are older than the settle time:
// every later change then carries a newer time than the one remembered.
//
// Entries are filled only by requests that the normal, confined path (openat2 beneath the
// folder) answered with that file, so the cache never widens what can be reached: a stat of
// a path that now leads elsewhere finds another file, and the entry is not used.
//
// A path's entry lives in one of several stripes chosen by the path's hash (one lock each,
// rarely contended), so every thread finds a file that any thread remembered and each file is
// kept once. A full stripe lets go of single entries to make room, so a folder larger than the
// cache still finds most of its files remembered. Entries unused for kIdle are dropped by a
// sweep, so an idle server holds no descriptor of a removed file for long; dropping the file
// server drops everything at once.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// One remembered file; never changed once made.
struct CachedFile {
  CachedFile(const struct stat& st, std::string bytes, int descriptor)
      : stamp(FileStamp::Of(st)), content(std::move(bytes)), fd(descriptor) {}
  ~CachedFile();
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  bool InMemory() const { return fd < 0; }

  const FileStamp stamp;
  const std::string content;  // the bytes of a small file
  const int fd;               // a larger file's descriptor (owned), or -1
};

class FileCache : public std::enable_shared_from_this<FileCache> {
 public:
  // `idle`: how long an unused entry stays (tests shorten it).
  explicit FileCache(std::chrono::nanoseconds idle = kIdle) : idle_(idle) {}

  // Larger files are kept as descriptors; their bytes go out with sendfile.
  static constexpr std::size_t kMaxMemoryFile = 16 * 1024;
  // What one stripe keeps at most; past a bound it lets go of entries to make room.
  static constexpr std::size_t kMaxBytes = 1 << 20;
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxDescriptors = 16;
  static constexpr std::chrono::seconds kIdle{10};
  static constexpr unsigned kStripes = 16;

  // The entry for the file at `path` (beneath the folder `root`) when the file there is
  // still the one remembered; null otherwise (also when the stat fails). `st` gets the stat.
  std::shared_ptr<const CachedFile> Find(int root, const std::string& path, struct stat* st);

  // Whether a file in state `st` may be kept: a regular file whose times both lie at least
  // `settle` in the past.
  static bool Keepable(const struct stat& st, std::chrono::nanoseconds settle);

  // Keeps `file` as the file at `path`.
  void Put(const std::string& path, std::shared_ptr<const CachedFile> file);

  // Drops entries unused for the idle time (a timer does so while entries exist).
  void Sweep();
  bool Empty();

 private:
  struct Slot {
    std::shared_ptr<const CachedFile> file;
    std::int64_t used = 0;  // coarse monotonic nanoseconds of the last use
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct alignas(64) Stripe {
    std::mutex mutex;
    std::unordered_map<std::string, Slot, Hash, std::equal_to<>> entries;
    std::size_t bytes = 0;
    std::size_t descriptors = 0;
    void Erase(decltype(entries)::iterator it);
  };
  Stripe& For(std::string_view path);
  void ArmSweep();

  const std::chrono::nanoseconds idle_;
  Stripe stripes_[kStripes];
  std::atomic<bool> sweep_armed_{false};
};

}  // namespace platform::http::detail
