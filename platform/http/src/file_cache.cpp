#include "file_cache.hpp"

#include <fcntl.h>

#include <cstring>
#include <ctime>

namespace platform::http::detail {

FileStamp FileStamp::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

FileCache& FileCache::Local() {
  thread_local FileCache cache;
  return cache;
}

void FileCache::Key(std::uint64_t owner, std::string_view path) {
  key_.assign(reinterpret_cast<const char*>(&owner), sizeof owner);
  key_.append(path);
}

const FileCache::Entry* FileCache::Find(std::uint64_t owner, int root, std::string_view path, struct stat* st) {
  if (entries_.empty()) return nullptr;
  Key(owner, path);
  auto it = entries_.find(key_);
  if (it == entries_.end()) return nullptr;
  // The key's bytes after the owner are the path, NUL-terminated by std::string.
  if (::fstatat(root, it->first.c_str() + sizeof owner, st, 0) != 0 || !(FileStamp::Of(*st) == it->second.stamp)) {
    bytes_ -= it->second.content.size();
    entries_.erase(it);
    return nullptr;
  }
  return &it->second;
}

bool FileCache::Keepable(const struct stat& st, std::chrono::nanoseconds settle) {
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxFileSize) return false;
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto at = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto limit = at(now) - settle;
  return at(st.st_mtim) <= limit && at(st.st_ctim) <= limit;
}

const FileCache::Entry& FileCache::Put(std::uint64_t owner, std::string_view path, const struct stat& st,
                                       std::string content) {
  Key(owner, path);
  auto it = entries_.find(key_);
  if (it != entries_.end()) {
    bytes_ -= it->second.content.size();
    entries_.erase(it);
  }
  if (entries_.size() >= kMaxEntries || bytes_ + content.size() > kMaxBytes) {
    entries_.clear();
    bytes_ = 0;
  }
  bytes_ += content.size();
  return entries_.emplace(key_, Entry{FileStamp::Of(st), std::move(content)})
      .first->second;
}

}  // namespace platform::http::detail
