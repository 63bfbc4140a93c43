#pragma once
// The metrics registry: named events (occurrence counts), values (observations of an
// integer: count, sum, minimum, maximum, last), and timed tasks (count, errors, running,
// total and longest duration, plus a short trace of recent runs). Names are free text; the
// number of distinct names is capped, and records for new names past the cap are counted
// under the one name kOverflowName. Recording is lock-free on the hot path once a name
// exists; hold on to the references the Get* functions return for names used per request.
//
// Pages (Presenter, mounted by the service under "/health/", prefix removed):
//   ps       process statistics (/proc/self), when RegisterProcessStatistics was called
//   funcs    timed tasks
//   stats    events and values; query "prefix" keeps names that start with it, and query
//            "top=N" keeps, of each family of events named "<stem>[<label>]" (the request
//            log's "path[/a]", "path[/b]" ...), only the N with the largest counts (equal
//            counts by name), so a reader that shows a few need not download them all
//   trace    the most recent task runs, newest first
// each as plain text, and as JSON with "/json" after the page name ("stats/json").
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http/handler.hpp"

namespace platform::metrics {

inline constexpr const char* kOverflowName = "metrics.overflow";

namespace detail {

// Counters written on every request are striped: each thread adds to one of kStripes
// slots, each on its own cache line, and readers add the slots up. So request threads on
// different cores do not take turns owning one cache line for every count.
inline constexpr unsigned kStripes = 8;
// The slot of the calling thread (threads are dealt slots in turn).
unsigned Stripe();

template <class Slot>
struct alignas(64) Striped {
  Slot slots[kStripes];
  Slot& Mine() { return slots[Stripe()]; }
  template <class F>
  void ForEach(F f) const {
    for (const Slot& s : slots) f(s);
  }
};

}  // namespace detail

class Event {
 public:
  void Mark(std::uint64_t times = 1) { counts_.Mine().count.fetch_add(times, std::memory_order_relaxed); }
  std::uint64_t Count() const;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> count{0};
  };
  detail::Striped<Slot> counts_;
};

class Value {
 public:
  void Observe(std::int64_t value);
  std::uint64_t Count() const;
  std::int64_t Sum() const;
  std::int64_t Min() const;
  std::int64_t Max() const;
  // The latest observation (0 before any).
  std::int64_t Last() const;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> sum{0}, min{INT64_MAX}, max{INT64_MIN}, last{0};
    std::atomic<std::int64_t> last_at{INT64_MIN};  // steady clock ticks of `last`
  };
  detail::Striped<Slot> slots_;
};

class Registry;

class TaskStats {
 public:
  std::uint64_t Count() const;
  std::uint64_t Errors() const;
  std::int64_t Running() const;
  std::uint64_t TotalNanoseconds() const;
  std::uint64_t MaxNanoseconds() const;
  const std::string& Name() const { return name_; }

 private:
  friend class Task;
  friend class Registry;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> count{0}, errors{0}, total_ns{0}, max_ns{0};
    // A run may end on another thread than it began on; only the sum over slots is whole.
    std::atomic<std::int64_t> running{0};
  };
  std::string name_;
  Registry* registry_ = nullptr;
  detail::Striped<Slot> slots_;
};

// One run of a timed task; End (or the destructor) records it once.
class Task {
 public:
  Task() = default;
  explicit Task(TaskStats* stats);
  Task(Task&& other) noexcept { *this = std::move(other); }
  Task& operator=(Task&& other) noexcept;
  ~Task() { End(); }
  void End(bool failed = false);

 private:
  TaskStats* stats_ = nullptr;
  TimePoint start_{};
};

class Registry {
 public:
  explicit Registry(std::size_t max_names = 2000);
  ~Registry();
  // The process-wide registry.
  static Registry& Default();

  Event& GetEvent(std::string_view name);
  Value& GetValue(std::string_view name);
  TaskStats& GetTask(std::string_view name);

  void Mark(std::string_view name) { GetEvent(name).Mark(); }
  void Observe(std::string_view name, std::int64_t value) { GetValue(name).Observe(value); }
  Task StartTask(std::string_view name) { return Task(&GetTask(name)); }

  // A probe adds (name, value text) pairs to the "ps" page each time it is shown.
  using Probe = std::function<void(std::vector<std::pair<std::string, std::string>>&)>;
  void AddProbe(Probe probe);

  // Page bodies, as the presenter serves them; `top` 0 keeps every member of a family.
  std::string PageText(std::string_view page, std::string_view prefix, std::size_t top = 0) const;
  std::string PageJSON(std::string_view page, std::string_view prefix, std::size_t top = 0) const;
  std::size_t NameCount() const;

  struct Impl;

 private:
  friend class Task;
  // What the probes report now, for the "ps" page.
  std::vector<std::pair<std::string, std::string>> ProcessFacts() const;
  std::unique_ptr<Impl> impl_;
};

// Names under a common scope: Scope("middleware").Name("2xx") is "middleware.2xx".
class Scope {
 public:
  Scope(Registry& registry, std::string scope) : registry_(registry), prefix_(std::move(scope) + ".") {}
  std::string Name(std::string_view name) const { return prefix_ + std::string(name); }
  Event& GetEvent(std::string_view name) const { return registry_.GetEvent(Name(name)); }
  Value& GetValue(std::string_view name) const { return registry_.GetValue(Name(name)); }
  TaskStats& GetTask(std::string_view name) const { return registry_.GetTask(Name(name)); }
  Task StartTask(std::string_view name) const { return registry_.StartTask(Name(name)); }
  Registry& registry() const { return registry_; }

 private:
  Registry& registry_;
  std::string prefix_;
};

// Registers the process statistics probe (pid, uptime, threads, memory, CPU time, open
// descriptors, from /proc/self) with `registry`.
void RegisterProcessStatistics(Registry& registry);

// The handler for the pages; it expects the path with the mount prefix removed ("stats",
// "/stats/json"). Unknown pages are 404; only GET is meant to reach it.
http::Handler Presenter(Registry& registry);

}  // namespace platform::metrics
