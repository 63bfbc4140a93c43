#include "file_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "platform/timer.hpp"

namespace platform::http::detail {

namespace {

std::int64_t CoarseNow() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

FileStamp FileStamp::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

CachedFile::~CachedFile() {
  if (fd >= 0) ::close(fd);
}

FileCache::Stripe& FileCache::For(std::string_view path) {
  // The map hashes the low bits; the stripe takes high ones, so a stripe's keys still spread
  // over its buckets.
  const std::size_t hash = Hash{}(path);
  return stripes_[(hash >> (8 * sizeof hash - 8)) % kStripes];
}

void FileCache::Stripe::Erase(decltype(entries)::iterator it) {
  if (it->second.file->InMemory()) {
    bytes -= it->second.file->content.size();
  } else {
    --descriptors;
  }
  entries.erase(it);
}

std::shared_ptr<const CachedFile> FileCache::Find(int root, const std::string& path, struct stat* st) {
  Stripe& stripe = For(path);
  std::shared_ptr<const CachedFile> file;
  {
    std::lock_guard lock(stripe.mutex);
    if (stripe.entries.empty()) return nullptr;
    auto it = stripe.entries.find(path);
    if (it == stripe.entries.end()) return nullptr;
    // The time of use only needs to be as fine as the sweep: a hot entry is written a few
    // times per idle time, not by every request, so threads on other CPUs that answer the
    // same file do not take the entry's memory from each other at every request.
    const std::int64_t now = CoarseNow();
    if (now - it->second.used > idle_.count() / 8) it->second.used = now;
    file = it->second.file;
  }
  if (::fstatat(root, path.c_str(), st, 0) == 0 && FileStamp::Of(*st) == file->stamp) return file;
  std::lock_guard lock(stripe.mutex);
  auto it = stripe.entries.find(path);
  if (it != stripe.entries.end() && it->second.file == file) stripe.Erase(it);
  return nullptr;
}

bool FileCache::Keepable(const struct stat& st, std::chrono::nanoseconds settle) {
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return false;
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto at = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
  const auto limit = at(now) - settle;
  return at(st.st_mtim) <= limit && at(st.st_ctim) <= limit;
}

void FileCache::Put(const std::string& path, std::shared_ptr<const CachedFile> file) {
  Stripe& stripe = For(path);
  {
    std::lock_guard lock(stripe.mutex);
    auto it = stripe.entries.find(path);
    if (it != stripe.entries.end()) stripe.Erase(it);
    const bool memory = file->InMemory();
    // Room is made by letting go of whichever entries come first: no order is kept per use,
    // which would cost every answer from memory a write to shared bookkeeping.
    while (!stripe.entries.empty() &&
           (stripe.entries.size() >= kMaxEntries || (memory && stripe.bytes + file->content.size() > kMaxBytes) ||
            (!memory && stripe.descriptors >= kMaxDescriptors))) {
      auto victim = stripe.entries.begin();
      const bool need_descriptor = !memory && stripe.descriptors >= kMaxDescriptors;
      while (need_descriptor && victim->second.file->InMemory()) ++victim;  // one is there: descriptors > 0
      stripe.Erase(victim);
    }
    if (memory) {
      stripe.bytes += file->content.size();
    } else {
      ++stripe.descriptors;
    }
    stripe.entries.emplace(path, Slot{std::move(file), CoarseNow()});
  }
  ArmSweep();
}

void FileCache::ArmSweep() {
  if (sweep_armed_.exchange(true)) return;
  platform::Timer::AfterFunc(std::chrono::duration_cast<platform::Duration>(idle_), [weak = weak_from_this()] {
    auto cache = weak.lock();
    if (!cache) return;
    cache->Sweep();
    cache->sweep_armed_.store(false);
    // Entries put while the flag was still up would have no sweep to come: look again.
    if (!cache->Empty()) cache->ArmSweep();
  });
}

bool FileCache::Empty() {
  for (Stripe& stripe : stripes_) {
    std::lock_guard lock(stripe.mutex);
    if (!stripe.entries.empty()) return false;
  }
  return true;
}

void FileCache::Sweep() {
  const std::int64_t limit = CoarseNow() - idle_.count();
  for (Stripe& stripe : stripes_) {
    std::lock_guard lock(stripe.mutex);
    for (auto it = stripe.entries.begin(); it != stripe.entries.end();) {
      auto next = std::next(it);
      if (it->second.used <= limit) stripe.Erase(it);
      it = next;
    }
  }
}

}  // namespace platform::http::detail
