/*
 * Keeps the known gateway devices in one table, fills it by running the discovery sources side by
 * side, and tells subscribers what changed. Discover gives the sources a sink that ends in
 * addDevice, while an error report leads through recheck to removeDevice. These two and setState
 * change the data under rw_ and call notifyOnChange after releasing it, because that method locks
 * rw_ again. Searches, re-checks and notices run as tasks that hold a shared pointer to the
 * registry, so it has to be owned by one.
 */
#include "igd/registry.hpp"

#include <algorithm>
#include <condition_variable>

#include "platform/logger.hpp"
#include "platform/tasks.hpp"

namespace igd {

using namespace std::chrono_literals;

// The first and the longest pause between the shared registry's searches. They are read once,
// after its first search has ended, so a later change has no effect on it.
std::atomic<platform::Duration> DiscoverMin{platform::Duration(1s)};
std::atomic<platform::Duration> DiscoverMax{platform::Duration(1h)};

platform::Context DiscoverCtx() { return platform::Context::Background(); }

Registry::Registry(Private) {}

// The object must come from make_shared: shared_from_this in Discover and notifyOnChange throws
// when no shared pointer owns the registry.
std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(Registry::Private()); }

// The first call creates the registry and starts its search in a task, so the caller may get a
// registry that is still empty. Later calls return the same one.
std::shared_ptr<Registry> SharedRegistry() {
  static const std::shared_ptr<Registry> shared = [] {
    auto registry = NewRegistry();
    platform::Go([registry] {
      registry->Discover(DiscoverCtx());
      platform::Duration first = DiscoverMin.load();
      platform::Duration longest = DiscoverMax.load();
      // With a first pause of zero, or a longest pause below the first, the registry makes its one
      // search and no more.
      if (first > platform::Duration::zero() && longest >= first) {
        registry->DiscoverAtIntervals(DiscoverCtx(), first, longest);
      }
    });
    return registry;
  }();
  return shared;
}

// The returned function holds a weak pointer, so keeping it does not keep the registry alive, and
// calling it late or twice does nothing. A notice whose subscriber list was copied before the
// cancellation can still arrive afterwards.
CancelFunc Registry::RegisterOnChange(OnChangeFunc subscriber) {
  std::uint64_t id;
  {
    std::unique_lock lock(rw_);
    id = ++onChangeCount_;
    onChange_.push_back({id, std::move(subscriber)});
  }
  std::weak_ptr<Registry> weak = weak_from_this();
  return [weak, id] {
    if (auto registry = weak.lock()) registry->cancel(id);
  };
}

void Registry::cancel(std::uint64_t id) {
  // Subscribers run outside the lock, so this is safe from inside the subscriber itself.
  std::unique_lock lock(rw_);
  std::erase_if(onChange_, [id](const Subscriber& s) { return s.id == id; });
}

std::vector<std::shared_ptr<Device>> Registry::Devices() const {
  std::shared_lock lock(rw_);
  std::vector<std::shared_ptr<Device>> list;
  list.reserve(devices_.size());
  for (const auto& [id, device] : devices_) list.push_back(device);
  return list;
}

SearchState Registry::State() const {
  std::shared_lock lock(rw_);
  return state_;
}

void Registry::setState(SearchState state) {
  bool changed;
  {
    // Comparing and storing under one exclusive lock lets just one of two threads setting the same
    // new state see a change and notify.
    std::unique_lock lock(rw_);
    changed = state_ != state;
    state_ = state;
  }
  if (changed) notifyOnChange(ChangeKind::SearchStateChanged, nullptr);
}

// Adds a device unless its ID is known or a limit is reached: kMaxDevicesPerOrigin for its origin,
// kMaxDevices for the whole table. A known ID keeps the device stored first and causes no notice.
void Registry::addDevice(const std::shared_ptr<Device>& device) {
  DeviceID id = device->ID();
  std::string origin = device->Origin();
  bool stored = false, full = false;
  {
    std::unique_lock lock(rw_);
    if (devices_.count(id) == 0) {
      // The lookup creates a zero count for a new origin. If the device is then refused, the entry
      // is erased again, so refused origins do not pile up in perOrigin_.
      std::size_t& fromOrigin = perOrigin_[origin];
      full = fromOrigin >= kMaxDevicesPerOrigin || devices_.size() >= kMaxDevices;
      if (!full) {
        devices_.emplace(id, device);
        ++fromOrigin;
        stored = true;
      } else if (fromOrigin == 0) {
        perOrigin_.erase(origin);
      }
      // From here on `full` means "log this refusal", which holds for the first one; `stored`
      // already carries the outcome of the addition.
      if (full && !fullLogged_) {
        fullLogged_ = true;
      } else {
        full = false;  // logged once per registry
      }
    }
  }
  if (full) {
    platform::ErrorLogger().Print("[INFO] Too many gateway devices announced; ignoring more of them (first from " +
                                  origin + ").");
  }
  if (stored) notifyOnChange(ChangeKind::DeviceAdded, device);
}

void Registry::removeDevice(const std::shared_ptr<Device>& device) {
  DeviceID id = device->ID();
  bool deleted = false;
  {
    std::unique_lock lock(rw_);
    auto found = devices_.find(id);
    if (found != devices_.end()) {
      // The origin comes from the stored device, the one addDevice counted, and not from the
      // argument, which may be another object with the same ID.
      auto origin = perOrigin_.find(found->second->Origin());
      if (origin != perOrigin_.end() && --origin->second == 0) perOrigin_.erase(origin);
      devices_.erase(found);
      deleted = true;
    }
  }
  if (deleted) notifyOnChange(ChangeKind::DeviceRemoved, device);
}

// Copies the subscribers under the shared lock and starts a task for each, so a slow subscriber
// holds up neither the caller nor the others. Must be called without rw_ held.
void Registry::notifyOnChange(ChangeKind kind, const std::shared_ptr<Device>& device) {
  std::vector<OnChangeFunc> subscribers;
  {
    std::shared_lock lock(rw_);
    subscribers.reserve(onChange_.size());
    for (const auto& s : onChange_) subscribers.push_back(s.func);
  }
  auto self = shared_from_this();
  for (auto& subscriber : subscribers) {
    platform::Go([self, subscriber = std::move(subscriber), kind, device] { subscriber(*self, kind, device); });
  }
}

// The reported error merely triggers the check; the device's own answer in recheck decides whether
// it stays.
void Registry::ReportError(const std::shared_ptr<Device>& device, const platform::Error&) {
  if (!device) return;
  auto self = shared_from_this();
  platform::Go([self, device] { self->recheck(device); });
}

void Registry::recheck(const std::shared_ptr<Device>& device) {
  // One re-check at a time: when several errors arrive for a dead device, the first check removes
  // it and the others find its ID gone and return without a query.
  std::lock_guard failure(failure_);
  DeviceID id = device->ID();
  {
    std::shared_lock lock(rw_);
    if (devices_.count(id) == 0) return;
  }
  // The query goes to the network: never under the registry lock.
  platform::Error error;
  IP address = device->GetExternalIPAddress(&error);
  if (error) notifyOnChange(ChangeKind::DeviceFailed, device);
  // A default address is the unspecified IPv4 address, so "no address" is covered too.
  if (error || address.is_unspecified()) removeDevice(device);
}

void Registry::ReportErrorsByDeviceID(const ErrorsByDeviceID& errors) {
  if (errors.empty()) return;
  // Devices are looked up under the lock but reported after it is released. IDs no longer in the
  // table are left out, which the size comparison below detects.
  std::vector<std::pair<std::shared_ptr<Device>, platform::Error>> pairs;
  {
    std::shared_lock lock(rw_);
    for (const auto& [id, error] : errors) {
      auto found = devices_.find(id);
      if (found != devices_.end()) pairs.emplace_back(found->second, error);
    }
  }
  if (pairs.size() < errors.size()) {
    platform::ErrorLogger().Print("[INFO] Errors reported against unknown devices; likely they have already been removed.");
  }
  for (const auto& [device, error] : pairs) ReportError(device, error);
}

namespace {

// What one search's sources hand their devices to. Additions within one search are
// serialised, and a device handed in after the search is over is dropped.
struct SearchQueue {
  std::mutex mutex;
  bool closed = false;
  std::condition_variable finished;
  // Sources that have not returned yet; the search ends when this reaches 0.
  size_t running = 0;
};

}  // namespace

// Runs all sources at once and blocks until the last one has returned or thrown. How soon a
// cancelled context ends the search is up to the sources.
void Registry::Discover(const platform::Context& ctx) {
  setState(SearchState::SearchInProgress);

  // Shared, because a source may keep its sink and call it after this method has returned.
  auto queue = std::make_shared<SearchQueue>();
  auto self = shared_from_this();
  DeviceSink sink = [self, queue](std::shared_ptr<Device> device) {
    if (!device) return;
    // Held across addDevice, so this mutex is taken before rw_; taking them in the opposite order
    // elsewhere could deadlock.
    std::lock_guard lock(queue->mutex);
    if (queue->closed) return;
    self->addDevice(device);
  };

  auto sources = Sources();
  {
    std::lock_guard lock(queue->mutex);
    // Set before any task starts: a quick source would otherwise decrement a count of 0, which
    // wraps round. With no sources the wait below ends at once.
    queue->running = sources.size();
  }
  for (auto& [name, discover] : sources) {
    platform::Go([queue, ctx, sink, discover = std::move(discover)] {
      try {
        // A source that fails simply found nothing in this search.
        (void)discover(ctx, sink);
      } catch (...) {
      }
      std::lock_guard lock(queue->mutex);
      if (--queue->running == 0) queue->finished.notify_all();
    });
  }
  {
    std::unique_lock lock(queue->mutex);
    queue->finished.wait(lock, [&] { return queue->running == 0; });
    // Set under the same lock as the wait, so no device can slip in between the last source's end
    // and the closing.
    queue->closed = true;
  }

  setState(SearchState::SearchFinished);
}

// Returns at once; the searches run in a task until WaitFor returns true.
void Registry::DiscoverAtIntervals(const platform::Context& ctx, platform::Duration first, platform::Duration longest) {
  // A pause of zero would search without end.
  if (first <= platform::Duration::zero()) return;
  auto self = shared_from_this();
  platform::Go([self, ctx, first, longest] {
    platform::Duration interval = first;
    for (;;) {
      if (ctx.WaitFor(interval)) return;
      self->Discover(ctx);
      size_t count;
      {
        std::shared_lock lock(self->rw_);
        count = self->devices_.size();
      }
      // The pause grows faster once a device is known. From 1 s up to 1 h it runs 1, 2, 4, 8 s and
      // so on with an empty table, but 1, 4, 16, 64, 256, 1024, 3600 s with a device.
      interval = std::min(longest, interval * (count > 0 ? 4 : 2));
    }
  });
}

}  // namespace igd
