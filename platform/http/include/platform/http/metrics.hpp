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
//   stats    events and values; query "prefix" keeps names that start with it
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

class Event {
 public:
  void Mark(std::uint64_t times = 1) { count_.fetch_add(times, std::memory_order_relaxed); }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

class Value {
 public:
  void Observe(std::int64_t value);
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  std::int64_t Sum() const { return sum_.load(std::memory_order_relaxed); }
  std::int64_t Min() const { return min_.load(std::memory_order_relaxed); }
  std::int64_t Max() const { return max_.load(std::memory_order_relaxed); }
  std::int64_t Last() const { return last_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::int64_t> sum_{0}, min_{INT64_MAX}, max_{INT64_MIN}, last_{0};
};

class Registry;

class TaskStats {
 public:
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  std::uint64_t Errors() const { return errors_.load(std::memory_order_relaxed); }
  std::int64_t Running() const { return running_.load(std::memory_order_relaxed); }
  std::uint64_t TotalNanoseconds() const { return total_ns_.load(std::memory_order_relaxed); }
  std::uint64_t MaxNanoseconds() const { return max_ns_.load(std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }

 private:
  friend class Task;
  friend class Registry;
  std::string name_;
  Registry* registry_ = nullptr;
  std::atomic<std::uint64_t> count_{0}, errors_{0}, total_ns_{0}, max_ns_{0};
  std::atomic<std::int64_t> running_{0};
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

  // Page bodies, as the presenter serves them.
  std::string PageText(std::string_view page, std::string_view prefix) const;
  std::string PageJSON(std::string_view page, std::string_view prefix) const;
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
