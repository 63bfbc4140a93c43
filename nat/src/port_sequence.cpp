/*
 * Derives substitute external ports that repeat for the same identifier, local port and device.
 * Hashes of the inputs are summed into a seed, and each call replays the sequence from its start
 * and returns the first port that has not failed. Nothing is kept between calls, so the caller
 * must pass every earlier failure to move on.
 */
#include "nat/port_sequence.hpp"

#include <algorithm>

#include "port_random.hpp"

namespace nat {
namespace {

constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kPrime = 1099511628211ull;

// Ports 1024 to 65534: below that lie the system's own ports.
constexpr int kFirstPort = 1024;
// 65534 - 1024 + 1 = 64511.
constexpr std::uint64_t kPortCount = 64511;

std::uint64_t SplitMix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// k must lie in 1 to 63, since a shift by 64 is undefined.
std::uint64_t RotateLeft(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

std::int64_t hash(std::string_view text) {
  std::uint64_t h = kOffsetBasis;
  for (unsigned char c : text) {
    h ^= c;
    h *= kPrime;
  }
  return static_cast<std::int64_t>(h);
}

PortRandom::PortRandom(std::uint64_t seed) {
  // Each call advances the seed, so the four words differ and cannot all be zero, a state in which
  // Next would return 0 forever.
  for (auto& word : s_) word = SplitMix64(seed);
}

std::uint64_t PortRandom::Next() {
  const std::uint64_t result = RotateLeft(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = RotateLeft(s_[3], 45);
  return result;
}

std::uint64_t PortRandom::Below(std::uint64_t bound) {
  // 2^64 mod bound values at the bottom would be drawn once more often than the rest.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    std::uint64_t r = Next();
    // With bound 10 the threshold is 6: 0 to 5 are drawn again, and the values left number a
    // multiple of 10.
    if (r >= threshold) return r % bound;
  }
}

DesiredPortFunc PredictableRandomPortSequence(std::string uniqueIdentifier, int localPort) {
  return [uniqueIdentifier = std::move(uniqueIdentifier), localPort](
             const Mapping&, const std::shared_ptr<igd::Device>& device, const std::vector<int>& failed,
             const platform::Error&) {
    // Unsigned arithmetic gives the wrap-around of the signed sum without overflow.
    std::uint64_t seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(localPort)) +
                         static_cast<std::uint64_t>(hash(device ? device->ID() : igd::DeviceID())) +
                         static_cast<std::uint64_t>(hash(uniqueIdentifier));
    PortRandom random(seed);
    for (;;) {
      int candidate = kFirstPort + static_cast<int>(random.Below(kPortCount));
      // The loop ends only if some port in the range has not failed; OpenNew's 10 attempts stay
      // far below that limit.
      if (std::find(failed.begin(), failed.end(), candidate) == failed.end()) return candidate;
    }
  };
}

DesiredPortFunc PreferencedPredictableRandomPortSequence(std::string uniqueIdentifier, int localPort) {
  DesiredPortFunc sequence = PredictableRandomPortSequence(std::move(uniqueIdentifier), localPort);
  return [sequence, localPort](const Mapping& mapping, const std::shared_ptr<igd::Device>& device,
                               const std::vector<int>& failed, const platform::Error& lastError) {
    // The first try may lie outside the random range, such as port 80. Once it has failed, the
    // sequence takes over and skips it if drawn.
    if (failed.empty()) return localPort;
    return sequence(mapping, device, failed, lastError);
  };
}

}  // namespace nat
