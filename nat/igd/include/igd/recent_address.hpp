#pragma once
// A device's last usable external address, kept for a short while. Opening a mapping tries
// several external ports in a row; each try needs the router's external address, and the
// router is asked for it once per round instead of once per try.
#include <mutex>
#include <optional>

#include "igd/igd.hpp"
#include "platform/clock.hpp"

namespace igd {

class RecentAddress {
 public:
  // Answers no older than this are reused.
  static constexpr platform::Duration kFresh = std::chrono::seconds(30);

  // Keeps a usable answer; an unspecified one forgets the last.
  void Remember(const IP& ip) {
    std::lock_guard lock(mutex_);
    ip_ = ip;
    at_ = ip.is_unspecified() ? platform::TimePoint{} : platform::Clock::now();
  }
  std::optional<IP> Fresh() const {
    std::lock_guard lock(mutex_);
    if (platform::IsZero(at_) || platform::Clock::now() - at_ > kFresh) return std::nullopt;
    return ip_;
  }

 private:
  mutable std::mutex mutex_;
  IP ip_;
  platform::TimePoint at_{};
};

}  // namespace igd
