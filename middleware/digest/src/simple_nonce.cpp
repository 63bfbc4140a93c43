/*
 * Makes random nonces, remembers the request counts each has seen, and stores them in two
 * generations. Add fills the current generation; a rotation turns it into the elderly one and
 * drops the previous elderly one, and Lookup copies an elderly nonce still in use forward again.
 * No timer runs: rotation happens only inside Add and Lookup, when it is due by the clock or the
 * current generation is full.
 */
#include <sys/random.h>

#include <cerrno>
#include <shared_mutex>

#include "digest/nonce.hpp"

namespace digest {

bool SimpleNonce::AcceptCounter(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  if (expired_ && grace_uses_ <= 0) return false;  // stale: its history is full
  if (!counters_seen_.insert(count).second) return false;
  // With a limit of 2 and 1 grace use, the third different count would expire the nonce, the
  // fourth bring grace_uses_ to 0, and the fifth be refused above.
  if (counters_seen_.size() > kCounterLimit) ExpireLocked();
  return true;
}

void SimpleNonce::Expire() {
  std::lock_guard lock(mutex_);
  ExpireLocked();
}

void SimpleNonce::ExpireLocked() {
  if (!expired_) {
    expired_ = true;
    grace_uses_ = kGraceUses;
  } else if (grace_uses_ > 0) {
    --grace_uses_;
  }
}

bool SimpleNonce::Stale() {
  std::lock_guard lock(mutex_);
  return expired_ && grace_uses_ <= 0;
}

std::tuple<std::shared_ptr<Nonce>, platform::Error> NewSimpleNonce() {
  unsigned char bytes[8];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {nullptr, platform::Error("random source: " + platform::ErrnoText(errno))};
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string value(16, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    value[2 * i] = kHex[bytes[i] >> 4];
    value[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return {std::make_shared<SimpleNonce>(std::move(value)), {}};
}

SimpleNonceStore::SimpleNonceStore(SimpleNonceStoreOptions options) : options_(std::move(options)) {
  next_expiration_ = Now() + options_.expiration_interval;
}

// Add and Lookup call this while holding mutex_, so options_.now must not call back into the
// store.
platform::TimePoint SimpleNonceStore::Now() const {
  return options_.now ? options_.now() : platform::Clock::now();
}

void SimpleNonceStore::RotateLocked(platform::TimePoint now) {
  elderly_nonces_ = std::move(nonces_);
  nonces_.clear();
  next_expiration_ = now + options_.expiration_interval;
}

void SimpleNonceStore::RotateIfDueLocked(platform::TimePoint now) {
  // With an interval of 10 minutes and the next expiration at 12:10, 12:11 leaves -1 minute and
  // 11:59 leaves 11; both rotate.
  auto left = next_expiration_ - now;
  // Also when more than a whole interval is left: the clock went back.
  if (left < platform::Duration::zero() || left > options_.expiration_interval) RotateLocked(now);
}

platform::Error SimpleNonceStore::Add(std::shared_ptr<Nonce> nonce) {
  if (!nonce) return platform::Error("no nonce");
  std::string value = nonce->Value();
  std::lock_guard lock(mutex_);
  auto now = Now();
  RotateIfDueLocked(now);
  if (nonces_.size() >= options_.generation_limit) RotateLocked(now);
  nonces_[std::move(value)] = std::move(nonce);
  return {};
}

std::tuple<std::shared_ptr<Nonce>, bool, platform::Error> SimpleNonceStore::Lookup(std::string_view value) {
  {
    // The common case, a nonce of the current generation while no rotation is due, only reads.
    std::shared_lock lock(mutex_);
    auto left = next_expiration_ - Now();
    if (left >= platform::Duration::zero() && left <= options_.expiration_interval) {
      if (auto it = nonces_.find(value); it != nonces_.end()) return {it->second, true, {}};
    }
  }
  // The shared lock was released above and another thread may have rotated since, so the time and
  // the current generation are looked at again.
  std::unique_lock lock(mutex_);
  RotateIfDueLocked(Now());
  if (auto it = nonces_.find(value); it != nonces_.end()) return {it->second, true, {}};
  if (auto it = elderly_nonces_.find(value); it != elderly_nonces_.end()) {
    // Copied first, because a rotation replaces elderly_nonces_ and with it the entry that the
    // iterator points to.
    auto nonce = it->second;
    // A full current generation starts the next one here too, keeping the bound.
    if (nonces_.size() >= options_.generation_limit) RotateLocked(Now());
    nonces_.emplace(std::string(value), nonce);
    return {nonce, true, {}};
  }
  return {nullptr, false, {}};
}

size_t SimpleNonceStore::Size() const {
  std::shared_lock lock(mutex_);
  // A nonce that Lookup copied forward can still be in the elderly map as well, and then counts
  // twice until the next rotation.
  return nonces_.size() + elderly_nonces_.size();
}

}  // namespace digest
