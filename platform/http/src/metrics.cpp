/*
 * Collects counts, values and task times and shows them on text and JSON pages. Threads update
 * atomics in striped slots, and readers add up or compare the slots, so a page is a close view of
 * a busy process and not an exact snapshot. A Registry hands out metrics by name; a Task that ends
 * updates its statistics and adds a record to its thread's trace ring. Presenter maps request
 * paths to PageText and PageJSON, which gather, sort and escape what they print. Locks cover the
 * name maps, the probes and the rings, not the metric updates.
 */
#include "platform/http/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <type_traits>
#include <unordered_map>

namespace platform::metrics {

namespace detail {

// Threads are numbered in the order of their first call and keep their stripe until they end. Once
// there are more than kStripes threads, several share a stripe, so slots still have to be updated
// atomically.
unsigned Stripe() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

}  // namespace detail

namespace {

// A failed exchange loads the current value into `seen`, so the loop repeats only while `value` is
// still smaller. It ends without a store as soon as another thread has put in something as small.
template <class T>
void StoreMin(std::atomic<T>& slot, T value) {
  T seen = slot.load(std::memory_order_relaxed);
  while (value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The mirror image of StoreMin: a larger value stored meanwhile by another thread ends the loop.
template <class T>
void StoreMax(std::atomic<T>& slot, T value) {
  T seen = slot.load(std::memory_order_relaxed);
  while (value > seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The sum of one field over the slots.
template <class Striped, class Field>
auto Total(const Striped& striped, Field field) {
  // The sum takes the type of the field's atomic and starts at zero. Slots are read one after
  // another while others may write, so the total can miss updates made during the walk.
  std::remove_cvref_t<decltype(field(striped.slots[0]).load())> sum{};
  striped.ForEach([&](const auto& slot) { sum += field(slot).load(std::memory_order_relaxed); });
  return sum;
}

}  // namespace

std::uint64_t Event::Count() const {
  return Total(counts_, [](const Slot& s) -> const auto& { return s.count; });
}

// Each field is updated on its own, so a reader may briefly see the new count with the old sum.
// The time in `last_at` is what lets Last choose between the slots.
void Value::Observe(std::int64_t value) {
  Slot& slot = slots_.Mine();
  slot.count.fetch_add(1, std::memory_order_relaxed);
  slot.sum.fetch_add(value, std::memory_order_relaxed);
  slot.last.store(value, std::memory_order_relaxed);
  slot.last_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  StoreMin(slot.min, value);
  StoreMax(slot.max, value);
}

std::uint64_t Value::Count() const {
  return Total(slots_, [](const Slot& s) -> const auto& { return s.count; });
}
std::int64_t Value::Sum() const {
  return Total(slots_, [](const Slot& s) -> const auto& { return s.sum; });
}
// INT64_MAX is only the starting point of the comparison, not an observed value. The pages
// therefore check the count first and print 0 when nothing was observed; other callers need the
// same check.
std::int64_t Value::Min() const {
  std::int64_t min = INT64_MAX;
  slots_.ForEach([&](const Slot& s) { min = std::min(min, s.min.load(std::memory_order_relaxed)); });
  return min;
}
std::int64_t Value::Max() const {
  std::int64_t max = INT64_MIN;
  slots_.ForEach([&](const Slot& s) { max = std::max(max, s.max.load(std::memory_order_relaxed)); });
  return max;
}
// Takes the value from the slot with the latest time. For equal times the slot visited first wins,
// and without any observation to find the result is 0.
std::int64_t Value::Last() const {
  std::int64_t last = 0, at = INT64_MIN;
  slots_.ForEach([&](const Slot& s) {
    std::int64_t when = s.last_at.load(std::memory_order_relaxed);
    if (when > at) {
      at = when;
      last = s.last.load(std::memory_order_relaxed);
    }
  });
  return last;
}

std::uint64_t TaskStats::Count() const {
  return Total(slots_, [](const Slot& s) -> const auto& { return s.count; });
}
std::uint64_t TaskStats::Errors() const {
  return Total(slots_, [](const Slot& s) -> const auto& { return s.errors; });
}
// Only the sum has a meaning: a task started on one thread and ended on another adds 1 in one slot
// and takes 1 from another, so a single slot can stand below zero.
std::int64_t TaskStats::Running() const {
  return Total(slots_, [](const Slot& s) -> const auto& { return s.running; });
}
std::uint64_t TaskStats::TotalNanoseconds() const {
  return Total(slots_, [](const Slot& s) -> const auto& { return s.total_ns; });
}
std::uint64_t TaskStats::MaxNanoseconds() const {
  std::uint64_t max = 0;
  slots_.ForEach([&](const Slot& s) { max = std::max(max, s.max_ns.load(std::memory_order_relaxed)); });
  return max;
}

namespace {

// With is_transparent and std::equal_to<> the maps can be searched by string_view, so looking up a
// known name builds no std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct TraceRecord {
  const TaskStats* task = nullptr;  // tasks live as long as their registry
  std::int64_t start_unix_ns = 0;
  std::uint64_t duration_ns = 0;
  bool failed = false;
};

// The length of each ring and also of the merged trace. As every ring keeps its own latest 200
// runs, the latest 200 overall are among them even if a single thread made them all.
constexpr std::size_t kTraceLength = 200;

// Numbers are not reused, unlike addresses. Threads remember their rings by this number, so a
// registry created where a destroyed one lay does not pick up the old one's ring.
std::uint64_t NextRegistryID() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The metrics sit behind pointers, so a rehash of the map does not move them, and references
// handed out earlier stay valid.
template <class T>
using NameMap = std::unordered_map<std::string, std::unique_ptr<T>, StringHash, std::equal_to<>>;

}  // namespace

// `mutex` guards the three maps and the probes, `rings_mutex` the list of rings, and each ring's
// own mutex its records. Where two are needed, `rings_mutex` is taken before a ring's mutex; keep
// that order to avoid a deadlock.
struct Registry::Impl {
  std::size_t max_names;
  mutable std::shared_mutex mutex;
  NameMap<Event> events;
  NameMap<Value> values;
  NameMap<TaskStats> tasks;
  std::vector<Probe> probes;
  // The trace: each thread records its runs in a ring of its own, so runs on different
  // threads never wait for each other; the page merges the rings.
  struct Ring {
    std::mutex mutex;
    std::array<TraceRecord, kTraceLength> records;
    std::size_t next = 0;
    std::size_t size = 0;
    bool owned = true;  // a live thread writes to it
  };
  const std::uint64_t id = NextRegistryID();
  mutable std::mutex rings_mutex;
  std::vector<std::shared_ptr<Ring>> rings;

  // Call with `mutex` held, shared or exclusive.
  std::size_t Count() const { return events.size() + values.size() + tasks.size(); }

  template <class T>
  T& Get(NameMap<T>& map, std::string_view name, Registry* owner) {
    {
      // Most calls find a known name and need only the shared lock, so threads do not hold each
      // other up.
      std::shared_lock lock(mutex);
      auto it = map.find(name);
      if (it != map.end()) return *it->second;
    }
    std::unique_lock lock(mutex);
    // Searched again, because another thread may have added the name between the two locks.
    auto it = map.find(name);
    if (it != map.end()) return *it->second;
    std::string key(name);
    // At the limit, new names share one overflow entry per map, while names already known keep
    // their own. With a limit of 2 and two names present, a third and a fourth event both count on
    // the overflow entry. That entry itself may go past the limit, so the maps hold at most
    // max_names + 3 entries together.
    if (Count() >= max_names) key = kOverflowName;
    auto& slot = map[key];
    if (!slot) {
      slot = std::make_unique<T>();
      if constexpr (std::is_same_v<T, TaskStats>) {
        // Set before the lock is released, so no other thread can find a task without its name and
        // registry. The name is the key actually used, so runs beyond the limit appear in the
        // trace under the overflow name.
        slot->name_ = key;
        slot->registry_ = owner;
      }
    }
    return *slot;
  }

  // This thread's ring, taken (or handed over from a thread that ended) on first use.
  Ring& ThreadRing() {
    // One list per thread for all registries, hence the number beside each ring. When the thread
    // ends, the destructor gives its rings up for reuse. The shared pointers keep a ring alive
    // even if its registry is destroyed before the thread ends.
    struct Held {
      std::vector<std::pair<std::uint64_t, std::shared_ptr<Ring>>> rings;
      ~Held() {
        for (auto& [id, ring] : rings) {
          std::lock_guard lock(ring->mutex);
          ring->owned = false;
        }
      }
    };
    thread_local Held held;
    // Needs no lock: the list belongs to this thread. Usually it is as short as the number of
    // registries the thread has used.
    for (auto& [registry, ring] : held.rings) {
      if (registry == id) return *ring;
    }
    std::shared_ptr<Ring> ring;
    {
      std::lock_guard lock(rings_mutex);
      // Taking over a ring that a finished thread left keeps the number of rings near the most
      // threads that recorded at one time, not the number that ever did. Its old records stay and
      // show in the trace until they are overwritten.
      for (auto& candidate : rings) {
        std::lock_guard ring_lock(candidate->mutex);
        if (!candidate->owned) {
          candidate->owned = true;
          ring = candidate;
          break;
        }
      }
      if (!ring) ring = rings.emplace_back(std::make_shared<Ring>());
    }
    held.rings.emplace_back(id, ring);
    return *ring;
  }

  void Record(const TaskStats& task, std::uint64_t ns, bool failed) {
    // The duration was measured with Clock, so the calendar start is worked out backwards from
    // now. If the system clock is set in the meantime, the start shifts but the duration stays
    // right.
    auto start = std::chrono::system_clock::now() - std::chrono::nanoseconds(ns);
    TraceRecord record{&task,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count(), ns,
                       failed};
    Ring& ring = ThreadRing();
    std::lock_guard lock(ring.mutex);
    ring.records[ring.next] = record;
    // After index 199 the next record goes to 0 and replaces the oldest. Until the ring is full
    // the records lie at 0 to size - 1, which is why Trace can read the first `size` places
    // without looking at `next`.
    ring.next = (ring.next + 1) % kTraceLength;
    ring.size = std::min(ring.size + 1, kTraceLength);
  }

  // The most recent runs over all threads, newest (by end) first.
  std::vector<TraceRecord> Trace() const {
    std::vector<TraceRecord> all;
    {
      // Records are only copied under the locks; sorting happens after they are released, so a
      // page request holds up recording threads only briefly.
      std::lock_guard lock(rings_mutex);
      for (const auto& ring : rings) {
        std::lock_guard ring_lock(ring->mutex);
        for (std::size_t i = 0; i < ring->size; ++i) all.push_back(ring->records[i]);
      }
    }
    auto end = [](const TraceRecord& r) { return r.start_unix_ns + static_cast<std::int64_t>(r.duration_ns); };
    std::sort(all.begin(), all.end(), [&](const TraceRecord& a, const TraceRecord& b) { return end(a) > end(b); });
    if (all.size() > kTraceLength) all.resize(kTraceLength);
    return all;
  }
};

// `stats` must not be null here, although End accepts a null pointer. The run counts as running
// from now on and as finished only in End.
Task::Task(TaskStats* stats) : stats_(stats), start_(Clock::now()) {
  stats_->slots_.Mine().running.fetch_add(1, std::memory_order_relaxed);
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // The task held so far ends here as a success, before the other one is taken over. The source
    // is then emptied, so its own End does nothing and the run is counted once.
    End();
    stats_ = other.stats_;
    start_ = other.start_;
    other.stats_ = nullptr;
  }
  return *this;
}

void Task::End(bool failed) {
  // Null after the first End or after a move, which makes repeated calls harmless.
  if (stats_ == nullptr) return;
  auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count());
  // The slot of the ending thread, which need not be the one that the constructor used.
  auto& slot = stats_->slots_.Mine();
  slot.running.fetch_sub(1, std::memory_order_relaxed);
  slot.count.fetch_add(1, std::memory_order_relaxed);
  if (failed) slot.errors.fetch_add(1, std::memory_order_relaxed);
  slot.total_ns.fetch_add(ns, std::memory_order_relaxed);
  StoreMax(slot.max_ns, ns);
  // Statistics that belong to no registry are counted but leave no trace.
  if (stats_->registry_ != nullptr) stats_->registry_->impl_->Record(*stats_, ns, failed);
  stats_ = nullptr;
}

Registry::Registry(std::size_t max_names) : impl_(std::make_unique<Impl>()) {
  // At least 1, so even a limit of 0 leaves room for one real name before the overflow entry is
  // used.
  impl_->max_names = std::max<std::size_t>(max_names, 1);
}
Registry::~Registry() = default;

Registry& Registry::Default() {
  static Registry* registry = new Registry();  // outlives every request thread
  return *registry;
}

// Nothing in the registry removes an entry, so callers can look a metric up once and keep the
// reference for as long as the registry lives.
Event& Registry::GetEvent(std::string_view name) { return impl_->Get(impl_->events, name, this); }
Value& Registry::GetValue(std::string_view name) { return impl_->Get(impl_->values, name, this); }
TaskStats& Registry::GetTask(std::string_view name) { return impl_->Get(impl_->tasks, name, this); }

void Registry::AddProbe(Probe probe) {
  std::unique_lock lock(impl_->mutex);
  impl_->probes.push_back(std::move(probe));
}

std::size_t Registry::NameCount() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->Count();
}

// --- pages ---

namespace {

// Text pages: one line per entry, so control characters in names are written as \xHH.
std::string TextName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // The backslash is escaped as well; otherwise a name that really contains the four characters
    // \x0a would look the same as one with a line break.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// JSON strings; bytes that are not valid UTF-8 become U+FFFD.
std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += hex;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence. Continuation bytes and 0xc0 or 0xc1, which
    // could only begin overlong forms, get 0. The middle test also catches bytes from 0xf5 up,
    // which the next line sets back to 0.
    std::size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (c >= 0xf5) length = 0;
    bool valid = length > 0 && i + length <= s.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    // Refuses what fits the bit pattern but is not UTF-8: after 0xe0 a second byte below 0xa0
    // would be an overlong form, and after 0xed one from 0xa0 up would encode a surrogate.
    if (valid && length == 3) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      valid = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);
    }
    // The same for four bytes: after 0xf0 a second byte below 0x90 is overlong, and after 0xf4 one
    // from 0x90 up lies beyond U+10FFFF.
    if (valid && length == 4) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      valid = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
    }
    if (valid) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      // Only one byte is skipped, so good text after a broken sequence survives: the bytes e2 28
      // a1 become U+FFFD, "(" and U+FFFD.
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

// Six decimals, so whole microseconds show: 1500000 ns gives "0.001500".
std::string Seconds(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / 1e9);
  return text;
}

// The map has no order of its own, so the matches are sorted by name to keep pages comparable. An
// empty prefix matches everything. Call with the registry's lock held, since the map is walked
// here.
template <class T>
std::vector<std::pair<std::string, const T*>> Sorted(const NameMap<T>& map, std::string_view prefix) {
  std::vector<std::pair<std::string, const T*>> out;
  for (auto& [name, metric] : map) {
    if (name.compare(0, prefix.size(), prefix) == 0) out.emplace_back(name, metric.get());
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

struct Counted {
  std::string_view name;  // a key of the registry's map: valid while its lock is held
  std::uint64_t count;
};

// The events of the stats page, by name: those under `prefix`, and with `top` > 0, of each
// family "<stem>[<label>]" only the `top` largest counts. Call under the registry's lock.
std::vector<Counted> StatsEvents(const NameMap<Event>& events, std::string_view prefix, std::size_t top) {
  std::vector<Counted> out;
  std::unordered_map<std::string_view, std::vector<std::size_t>> families;  // stem -> indexes in out
  for (auto& [name, event] : events) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::size_t open = name.find('[');
    // Finding "[" proves that the name is not empty, so back() is allowed. The key keeps the
    // bracket: "hits[a]" and "hits[b]" both fall under "hits[", while a plain "hits" belongs to no
    // family and is always kept.
    if (top > 0 && open != std::string::npos && name.back() == ']') {
      families[std::string_view(name).substr(0, open + 1)].push_back(out.size());
    }
    // Each count is read once and stored. The events go on counting meanwhile, and a comparison on
    // live numbers could change its answer during the selection below.
    out.push_back({name, event->Count()});
  }
  // Equal counts are decided by name, so the choice does not depend on the map's order. With `top`
  // 2 and counts a=5, b=9, c=5, the events b and a stay and c goes.
  auto busier = [](const Counted& a, const Counted& b) { return a.count != b.count ? a.count > b.count : a.name < b.name; };
  // Marked instead of erased, because the families hold indexes into `out` that an erase would
  // shift.
  std::vector<bool> dropped(out.size(), false);
  for (auto& [stem, members] : families) {
    if (members.size() <= top) continue;
    // A full sort is not needed: afterwards the busiest `top` members stand in front in some
    // order, and the rest can be dropped.
    std::nth_element(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(top), members.end(),
                     [&](std::size_t a, std::size_t b) { return busier(out[a], out[b]); });
    for (auto it = members.begin() + static_cast<std::ptrdiff_t>(top); it != members.end(); ++it) dropped[*it] = true;
  }
  std::vector<Counted> kept;
  kept.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!dropped[i]) kept.push_back(out[i]);
  }
  std::sort(kept.begin(), kept.end(), [](const Counted& a, const Counted& b) { return a.name < b.name; });
  return kept;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Registry::ProcessFacts() const {
  std::vector<std::pair<std::string, std::string>> facts;
  std::vector<Probe> probes;
  {
    std::shared_lock lock(impl_->mutex);
    // Copied so that the probes run without the lock. They may be slow, and one that calls back
    // into the registry would otherwise risk a deadlock.
    probes = impl_->probes;
  }
  for (auto& p : probes) p(facts);
  return facts;
}

// An unknown page gives an empty text; Presenter refuses such names beforehand. `prefix` filters
// the funcs and stats pages, and `top` limits only the events.
std::string Registry::PageText(std::string_view page, std::string_view prefix, std::size_t top) const {
  std::ostringstream out;
  if (page == "ps") {
    auto facts = ProcessFacts();
    for (auto& [name, value] : facts) out << TextName(name) << " " << value << "\n";
  } else if (page == "funcs") {
    // Held until all lines are written, which keeps new names out of the map during the walk.
    // Running tasks go on updating their numbers, since that needs no lock.
    std::shared_lock lock(impl_->mutex);
    for (auto& [name, t] : Sorted(impl_->tasks, prefix)) {
      // Read once, so the zero check and the division for the mean use the same number even if a
      // run ends in between.
      std::uint64_t count = t->Count();
      out << TextName(name) << " count=" << count << " errors=" << t->Errors() << " running=" << t->Running()
          << " total=" << Seconds(t->TotalNanoseconds())
          << "s mean=" << Seconds(count ? t->TotalNanoseconds() / count : 0) << "s max=" << Seconds(t->MaxNanoseconds())
          << "s\n";
    }
  } else if (page == "stats") {
    std::shared_lock lock(impl_->mutex);
    for (const Counted& e : StatsEvents(impl_->events, prefix, top)) out << TextName(e.name) << " event count=" << e.count << "\n";
    for (auto& [name, v] : Sorted(impl_->values, prefix)) {
      std::uint64_t count = v->Count();
      out << TextName(name) << " value count=" << count << " sum=" << v->Sum()
          << " min=" << (count ? v->Min() : 0) << " max=" << (count ? v->Max() : 0) << " last=" << v->Last() << "\n";
    }
  } else if (page == "trace") {
    // Trace takes the ring locks itself and returns copies, so the registry's lock is not needed.
    // The task pointers in the records stay good because tasks are not removed while the registry
    // lives.
    for (const TraceRecord& r : impl_->Trace()) {
      std::time_t seconds = static_cast<std::time_t>(r.start_unix_ns / 1000000000);
      std::tm tm;
      ::gmtime_r(&seconds, &tm);
      char when[80];
      std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<long>((r.start_unix_ns % 1000000000) / 1000));
      out << when << " " << TextName(r.task->Name()) << " " << Seconds(r.duration_ns) << "s" << (r.failed ? " failed" : "")
          << "\n";
    }
  }
  return out.str();
}

std::string Registry::PageJSON(std::string_view page, std::string_view prefix, std::size_t top) const {
  std::ostringstream out;
  if (page == "ps") {
    auto facts = ProcessFacts();
    out << "{";
    bool first = true;
    for (auto& [name, value] : facts) {
      out << (first ? "" : ",") << JSONString(name) << ":";
      // Numbers stay numbers; anything else is a string.
      bool numeric = !value.empty() && value.find_first_not_of("0123456789.-") == std::string::npos;
      out << (numeric ? value : JSONString(value));
      first = false;
    }
    out << "}\n";
  } else if (page == "funcs") {
    std::shared_lock lock(impl_->mutex);
    out << "[";
    bool first = true;
    for (auto& [name, t] : Sorted(impl_->tasks, prefix)) {
      out << (first ? "" : ",") << "{\"name\":" << JSONString(name) << ",\"count\":" << t->Count()
          << ",\"errors\":" << t->Errors() << ",\"running\":" << t->Running()
          << ",\"total_ns\":" << t->TotalNanoseconds() << ",\"max_ns\":" << t->MaxNanoseconds() << "}";
      first = false;
    }
    out << "]\n";
  } else if (page == "stats") {
    std::shared_lock lock(impl_->mutex);
    // Events and values come from separate maps and may share a name, so each kind gets an object
    // of its own.
    out << "{\"events\":{";
    bool first = true;
    for (const Counted& e : StatsEvents(impl_->events, prefix, top)) {
      out << (first ? "" : ",") << JSONString(e.name) << ":" << e.count;
      first = false;
    }
    out << "},\"values\":{";
    first = true;
    for (auto& [name, v] : Sorted(impl_->values, prefix)) {
      std::uint64_t count = v->Count();
      out << (first ? "" : ",") << JSONString(name) << ":{\"count\":" << count << ",\"sum\":" << v->Sum()
          << ",\"min\":" << (count ? v->Min() : 0) << ",\"max\":" << (count ? v->Max() : 0)
          << ",\"last\":" << v->Last() << "}";
      first = false;
    }
    out << "}}\n";
  } else if (page == "trace") {
    out << "[";
    bool first = true;
    for (const TraceRecord& r : impl_->Trace()) {
      out << (first ? "" : ",") << "{\"name\":" << JSONString(r.task->Name()) << ",\"start_unix_ns\":" << r.start_unix_ns
          << ",\"duration_ns\":" << r.duration_ns << ",\"failed\":" << (r.failed ? "true" : "false") << "}";
      first = false;
    }
    out << "]\n";
  }
  return out.str();
}

// --- process statistics ---

void RegisterProcessStatistics(Registry& registry) {
  // Uptime counts from this registration, not from the start of the process, so register early.
  TimePoint started = Clock::now();
  registry.AddProbe([started](std::vector<std::pair<std::string, std::string>>& facts) {
    facts.emplace_back("pid", std::to_string(::getpid()));
    facts.emplace_back("uptime_seconds", Seconds(static_cast<std::uint64_t>(
                                             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started)
                                                 .count())));
    // /proc/self/stat: fields after the parenthesised command name.
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // The command name may itself contain spaces and parentheses, so the search runs from the
      // end. The fields start two characters further on, after ") ".
      std::size_t close = line.rfind(')');
      if (close != std::string::npos) {
        std::istringstream fields(line.substr(close + 2));
        std::vector<std::string> f;
        for (std::string x; fields >> x;) f.push_back(x);
        // f[0] is field 3 (state); utime 14, stime 15, threads 20, vsize 23, rss 24.
        auto field = [&](int number) -> std::string {
          // Field numbers follow the proc manual and start at 3 here, so utime, field 14, is
          // f[11]. A field that is absent reads as "0", which the number conversions below accept.
          std::size_t index = static_cast<std::size_t>(number - 3);
          return index < f.size() ? f[index] : std::string("0");
        };
        // The kernel reports CPU time in clock ticks: with 100 ticks a second, 250 ticks are 2.50
        // seconds.
        double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", std::stod(field(14)) / ticks);
        facts.emplace_back("cpu_user_seconds", text);
        std::snprintf(text, sizeof text, "%.2f", std::stod(field(15)) / ticks);
        facts.emplace_back("cpu_system_seconds", text);
        facts.emplace_back("threads", field(20));
        facts.emplace_back("virtual_memory_bytes", field(23));
        // Field 24 counts pages, not bytes: 2500 pages of 4096 bytes are 10240000 bytes.
        facts.emplace_back("resident_memory_bytes",
                           std::to_string(std::stoll(field(24)) * static_cast<long long>(::sysconf(_SC_PAGESIZE))));
      }
    }
    std::size_t descriptors = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* d = ::readdir(dir)) {
        // Leaves out "." and "..", as the other entries are descriptor numbers.
        if (d->d_name[0] != '.') ++descriptors;
      }
      ::closedir(dir);
      descriptors -= 1;  // the one opendir itself holds
    }
    facts.emplace_back("open_descriptors", std::to_string(descriptors));
  });
}

// The handler holds the registry by reference, so the registry must outlive it. The handler
// ignores slashes at both ends of the path, and an empty path answers with the list of pages.
http::Handler Presenter(Registry& registry) {
  return [&registry](http::ResponseWriter& w, http::Request& r) {
    std::string_view path = r.Path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // "/stats/json" splits into page "stats" and form "json". Whatever follows the first inner
    // slash belongs to the form, so "/stats/json/x" has the form "json/x" and gets a 404.
    std::string_view page = path.substr(0, path.find('/'));
    std::string_view form = page.size() < path.size() ? path.substr(page.size() + 1) : std::string_view();
    bool known = page == "ps" || page == "funcs" || page == "stats" || page == "trace";
    if (path.empty()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write("ps\nfuncs\nstats\ntrace\n");
      return;
    }
    if (!known || (!form.empty() && form != "json")) {
      http::NotFound(w);
      return;
    }
    std::string prefix = page == "stats" ? r.QueryValue("prefix") : std::string();
    // 0 means no limit, which is also what a missing or empty query value leaves in place.
    std::size_t top = 0;
    if (std::string text = page == "stats" ? r.QueryValue("top") : std::string(); !text.empty()) {
      auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), top);
      // from_chars stops at the first character that does not fit, so "10x" parses as 10 but does
      // not reach the end and is refused. A sign or a number too large for size_t reports an
      // error.
      if (failure != std::errc() || end != text.data() + text.size()) {
        http::Error(w, "The query top must be a whole number.", 400);
        return;
      }
    }
    if (form == "json") {
      w.Header().Set("Content-Type", "application/json");
      w.Write(registry.PageJSON(page, prefix, top));
    } else {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      w.Write(registry.PageText(page, prefix, top));
    }
  };
}

}  // namespace platform::metrics
