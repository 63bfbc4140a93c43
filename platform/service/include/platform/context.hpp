#pragma once
// Contexts: a cancellation signal with an optional deadline, shared by everything that
// works on one request or search. Children end when their parent ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock.hpp"

namespace platform {

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  using CancelFunc = std::function<void()>;

  // Never ends and has no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  bool Done() const;
  // Empty while running, else kContextCanceled or kDeadlineExceeded.
  std::string Err() const;
  std::optional<TimePoint> Deadline() const;

  void Wait() const;
  // True when the context ended within the span (or by the point in time).
  bool WaitFor(Duration span) const;
  bool WaitUntil(TimePoint when) const;

  // Starts `callback` as a task once the context ends (at once when it has ended).
  // The returned id removes a callback that has not run yet.
  std::uint64_t OnDone(std::function<void()> callback) const;
  void RemoveOnDone(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::uint64_t Link(const Context& parent, const std::weak_ptr<State>& child);
  std::shared_ptr<State> state_;
};

}  // namespace platform
