#pragma once
// The pieces behind the predictable port sequences, kept apart so that their values can be
// pinned by tests: they must stay the same in every build and run, or a site would land on
// another substitute port after an update.
#include <cstdint>
#include <string_view>

namespace nat {

// 64-bit FNV-1a over the bytes of `text`, taken as a signed value.
std::int64_t hash(std::string_view text);

// xoshiro256** seeded through splitmix64: a small generator whose sequence depends on the
// seed alone (unlike the standard library's distributions, which differ between libraries).
class PortRandom {
 public:
  explicit PortRandom(std::uint64_t seed);
  std::uint64_t Next();
  // A uniform integer in [0, bound), bound > 0, by rejection of the biased low range.
  std::uint64_t Below(std::uint64_t bound);

 private:
  std::uint64_t s_[4];
};

}  // namespace nat
