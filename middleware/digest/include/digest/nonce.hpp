#pragma once
// Nonces and where the Digest handler keeps them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace digest {

class Nonce {
 public:
  virtual ~Nonce() = default;
  // False when `count` was used before; otherwise records it.
  virtual bool AcceptCounter(std::uint32_t count) = 0;
  virtual void Expire() = 0;
  // A following nonce, or null.
  virtual std::shared_ptr<Nonce> Next() = 0;
  virtual bool Stale() = 0;
  virtual std::string Value() const = 0;
};

class NonceStore {
 public:
  virtual ~NonceStore() = default;
  virtual platform::Error Add(std::shared_ptr<Nonce> nonce) = 0;
  // (nonce, found, error)
  virtual std::tuple<std::shared_ptr<Nonce>, bool, platform::Error> Lookup(std::string_view value) = 0;
};

// Makes a new nonce: (nonce, error).
using NonceMaker = std::function<std::tuple<std::shared_ptr<Nonce>, platform::Error>()>;

// A nonce of 16 lowercase hexadecimal characters from 8 bytes of the system's
// cryptographic random source. Each count is accepted once. Past kCounterLimit counts it
// expires with kGraceUses further counts, and once those are used it is stale and accepts
// no more: the history of one nonce stays bounded and the client is sent a fresh nonce.
class SimpleNonce final : public Nonce {
 public:
  static constexpr size_t kCounterLimit = 100;
  static constexpr int kGraceUses = 10;

  explicit SimpleNonce(std::string value) : value_(std::move(value)) {}

  bool AcceptCounter(std::uint32_t count) override;
  void Expire() override;
  std::shared_ptr<Nonce> Next() override { return nullptr; }
  bool Stale() override;
  std::string Value() const override { return value_; }

 private:
  void ExpireLocked();

  std::mutex mutex_;
  const std::string value_;
  bool expired_ = false;
  int grace_uses_ = 0;
  std::set<std::uint32_t> counters_seen_;
};

// The default maker. Fails only when the random source does.
std::tuple<std::shared_ptr<Nonce>, platform::Error> NewSimpleNonce();

struct SimpleNonceStoreOptions {
  // Time between two generation changes.
  platform::Duration expiration_interval = std::chrono::seconds(5);
  // Nonces in one generation; adding to a full generation starts the next one early.
  size_t generation_limit = 10000;
  // The clock; the steady clock when empty.
  std::function<platform::TimePoint()> now;
};

// Two generations of nonces. At each change the current generation becomes the elderly one
// and the old elderly one is dropped. A nonce looked up from the elderly generation moves
// back into the current one, so a nonce stays valid while it is used at least once per
// interval. Generations change on Add and on Lookup once the interval has passed, and on Add
// when the current generation is full, so the store never holds more than twice
// `generation_limit` nonces.
class SimpleNonceStore final : public NonceStore {
 public:
  explicit SimpleNonceStore(SimpleNonceStoreOptions options = {});

  platform::Error Add(std::shared_ptr<Nonce> nonce) override;
  std::tuple<std::shared_ptr<Nonce>, bool, platform::Error> Lookup(std::string_view value) override;

  // Nonces held in both generations.
  size_t Size() const;

 private:
  using Generation = std::map<std::string, std::shared_ptr<Nonce>, std::less<>>;
  platform::TimePoint Now() const;
  void RotateIfDueLocked(platform::TimePoint now);
  void RotateLocked(platform::TimePoint now);

  mutable std::shared_mutex mutex_;
  Generation nonces_;
  Generation elderly_nonces_;
  const SimpleNonceStoreOptions options_;
  platform::TimePoint next_expiration_;
};

}  // namespace digest
