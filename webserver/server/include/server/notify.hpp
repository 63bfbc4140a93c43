#pragma once
// A queue of integers without a buffer: Send waits until a receiver has taken the value.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace server {

class NotifyQueue {
 public:
  void Send(int value);
  int Receive();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> slot_;
  std::uint64_t put_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace server
