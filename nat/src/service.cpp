#include "nat/service.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "open_on_device.hpp"
#include "platform/tasks.hpp"

namespace nat {

using namespace std::chrono_literals;

// A router that grants so short a lease that its mapping falls due again within this long
// is asked once more on time; if it keeps doing so it is backed off like a failing one.
constexpr platform::Duration kShortGrant = std::chrono::seconds(10);

struct Service::Entry {
  std::shared_ptr<igd::MappedPort> port;
  // Set after a failed renewal: the entry is next due then instead of at the port's renewal.
  platform::TimePoint retryAt{};
  platform::Duration backoff{};
  int shortGrants = 0;  // successive openings that fell due again within kShortGrant

  platform::TimePoint Due() const { return platform::IsZero(retryAt) ? port->DueForRenewal() : retryAt; }
};

struct Service::ActiveMapping {
  Notifications notifications;
  mutable std::shared_mutex rw;
  std::shared_ptr<Mapping> desiredMapping;
  std::map<igd::DeviceID, Entry> devices;
  // Device calls run without the lock. These keep two calls for one device from overlapping
  // and settle what a call brings back after the lock was let go.
  std::set<igd::DeviceID> busy;     // devices with an opening or renewal on its way
  std::set<igd::DeviceID> dropped;  // closed while busy: what the call opens is closed again
  bool removed = false;             // out of the service's list: likewise
  std::condition_variable_any settled;  // a device left `busy`
};

// How long a removal waits for openings still on their way before it closes what is open.
constexpr platform::Duration kSettleWait = std::chrono::seconds(15);

struct Service::OpenResult {
  std::shared_ptr<igd::MappedPort> port;
  bool renewal = false;
  platform::Error error;
};

Service::Service(Private, std::shared_ptr<igd::Registry> registry)
    : registry_(std::move(registry)), backoffFirst_(platform::Duration(30s)), backoffLongest_(platform::Duration(10min)) {}

Service::~Service() {
  if (cancelRegistry_) cancelRegistry_();
  renewalDue_.SetFunc(nullptr);
  renewalDue_.Stop();
}

std::shared_ptr<Service> NewService() { return NewService(igd::SharedRegistry()); }

std::shared_ptr<Service> NewService(std::shared_ptr<igd::Registry> registry) {
  auto service = std::make_shared<Service>(Service::Private(), std::move(registry));
  std::weak_ptr<Service> weak = service;
  service->cancelRegistry_ = service->registry_->RegisterOnChange(
      [weak](igd::Registry&, igd::ChangeKind kind, const std::shared_ptr<igd::Device>& device) {
        if (auto self = weak.lock()) self->onRegistryChange(kind, device);
      });
  return service;
}

void Service::SetRenewalBackoff(platform::Duration first, platform::Duration longest) {
  backoffFirst_ = first;
  backoffLongest_ = longest;
}

void Service::RegisterOnDeviceChange(OnDeviceChangeFunc subscriber) {
  std::unique_lock lock(notifications_.rw);
  notifications_.onDeviceChange.push_back(std::move(subscriber));
}

void Service::RegisterOnMappingChange(OnMappingChangeFunc subscriber) {
  std::unique_lock lock(notifications_.rw);
  notifications_.onMappingChange.push_back(std::move(subscriber));
}

void Service::backOff(Entry& entry) {
  platform::Duration first = backoffFirst_.load();
  platform::Duration longest = backoffLongest_.load();
  entry.backoff = entry.backoff <= platform::Duration::zero() ? first : std::min(longest, entry.backoff * 2);
  entry.retryAt = platform::Clock::now() + entry.backoff;
}

void Service::granted(Entry& entry, const Entry& before) {
  platform::TimePoint due = entry.port->DueForRenewal();
  if (platform::IsZero(due) || due - platform::Clock::now() >= kShortGrant) return;
  entry.shortGrants = before.shortGrants + 1;
  entry.backoff = before.backoff;
  if (entry.shortGrants > 1) backOff(entry);
}

namespace {

// Runs `work` for every device, each as a task of its own, and returns when all have
// returned: a router that hangs holds up only its own call.
void ForEachDevice(const std::vector<std::shared_ptr<igd::Device>>& devices,
                   const std::function<void(const std::shared_ptr<igd::Device>&)>& work) {
  if (devices.size() <= 1) {
    for (const auto& device : devices) work(device);
    return;
  }
  struct Countdown {
    std::mutex mutex;
    std::condition_variable zero;
    std::size_t left;
  };
  auto countdown = std::make_shared<Countdown>();
  countdown->left = devices.size();
  for (const auto& device : devices) {
    platform::Go([countdown, &work, device] {
      work(device);
      std::lock_guard lock(countdown->mutex);
      if (--countdown->left == 0) countdown->zero.notify_all();
    });
  }
  std::unique_lock lock(countdown->mutex);
  countdown->zero.wait(lock, [&] { return countdown->left == 0; });
}

}  // namespace

bool Service::claim(ActiveMapping& active, const igd::DeviceID& id, std::string* renewFrom) {
  std::unique_lock lock(active.rw);
  if (active.removed || active.busy.count(id) != 0) return false;
  auto existing = active.devices.find(id);
  if (existing != active.devices.end()) {
    platform::TimePoint due = existing->second.Due();
    if (platform::IsZero(due) || due > platform::Clock::now()) return false;
    *renewFrom = existing->second.port->ExternalAddress();
  }
  active.busy.insert(id);
  return true;
}

Service::OpenResult Service::openClaimed(ActiveMapping& active, const std::shared_ptr<igd::Device>& device,
                                         const std::string& renewFrom) {
  igd::DeviceID id = device->ID();
  const bool renewal = !renewFrom.empty();
  // A renewal asks for the external port the router gave last time.
  Opened opened = renewal ? Renew(*active.desiredMapping, device, renewFrom) : OpenNew(*active.desiredMapping, device);

  std::shared_ptr<igd::MappedPort> unwanted;
  {
    std::unique_lock lock(active.rw);
    bool drop = active.dropped.erase(id) != 0 || active.removed;
    auto existing = active.devices.find(id);
    if (drop || (renewal && existing == active.devices.end())) {
      // Closed or removed while the call was on its way.
      unwanted = std::move(opened.port);
    } else if (opened.port) {
      Entry before = existing != active.devices.end() ? existing->second : Entry{};
      Entry& entry = active.devices.insert_or_assign(id, Entry{opened.port}).first->second;
      granted(entry, before);
    } else if (renewal) {
      // The entry stays, and waits before the next try.
      backOff(existing->second);
    }
  }
  // The device stays busy until what it opened for nothing is closed again, so a removal
  // that waits for it knows the router holds nothing more.
  if (unwanted) (void)device->ClosePortMapping(*unwanted);
  {
    std::unique_lock lock(active.rw);
    active.busy.erase(id);
  }
  active.settled.notify_all();
  return {opened.port, renewal, opened.error};
}

void Service::openOnDevices(const std::shared_ptr<ActiveMapping>& active, const DeviceList& devices) {
  // Claimed here, before any task starts, so a renewal pass right after this one finds the
  // entries taken instead of due.
  std::vector<std::pair<std::shared_ptr<igd::Device>, std::string>> claimed;
  for (const auto& device : devices) {
    std::string renewFrom;
    if (claim(*active, device->ID(), &renewFrom)) claimed.emplace_back(device, std::move(renewFrom));
  }
  if (claimed.empty()) return;
  // An opening or renewal is announced as soon as it succeeds; failures once every router
  // of this pass has answered, so a subscriber never takes one router's refusal for the
  // outcome while another is still on its way to a success.
  struct Pass {
    std::mutex mutex;
    std::size_t left;
    bool failed = false;
  };
  auto pass = std::make_shared<Pass>();
  pass->left = claimed.size();
  std::weak_ptr<Service> weak = weak_from_this();
  for (auto& [device, renewFrom] : claimed) {
    platform::Go([weak, active, pass, device = device, renewFrom = renewFrom] {
      auto self = weak.lock();
      if (!self) return;
      OpenResult result = self->openClaimed(*active, device, renewFrom);
      if (result.error) self->registry_->ReportErrorsByDeviceID({{device->ID(), result.error}});
      if (result.port) {
        self->notifyAllOnMappingChange(result.renewal ? ChangeKind::MappingRenewed : ChangeKind::MappingOpened, active);
      }
      bool last, failed;
      {
        std::lock_guard lock(pass->mutex);
        pass->failed = pass->failed || bool(result.error);
        last = --pass->left == 0;
        failed = pass->failed;
      }
      if (last && failed) self->notifyAllOnMappingChange(ChangeKind::MappingFailed, active);
      self->scheduleRenewalDue();
    });
  }
}

std::pair<bool, platform::Error> Service::closeOnDevice(ActiveMapping& active,
                                                        const std::shared_ptr<igd::Device>& device) {
  std::shared_ptr<igd::MappedPort> port;
  {
    std::unique_lock lock(active.rw);
    igd::DeviceID id = device->ID();
    if (active.busy.count(id) != 0) active.dropped.insert(id);
    auto found = active.devices.find(id);
    if (found == active.devices.end()) return {false, {}};
    // Forget the entry first: a close that fails still drops it.
    port = std::move(found->second.port);
    active.devices.erase(found);
  }
  return {true, device->ClosePortMapping(*port)};
}

void Service::closeOnDevices(const std::shared_ptr<ActiveMapping>& active, const DeviceList& devices,
                             bool notifyFailure) {
  std::mutex mutex;
  std::vector<igd::DeviceID> closed;
  igd::ErrorsByDeviceID errors;
  ForEachDevice(devices, [&](const std::shared_ptr<igd::Device>& device) {
    auto [done, error] = closeOnDevice(*active, device);
    std::lock_guard lock(mutex);
    if (error) errors[device->ID()] = error;
    if (done) closed.push_back(device->ID());
  });
  registry_->ReportErrorsByDeviceID(errors);
  if (!closed.empty()) notifyAllOnMappingChange(ChangeKind::MappingClosed, active);
  if (notifyFailure && !errors.empty()) notifyAllOnMappingChange(ChangeKind::MappingFailed, active);
}

platform::TimePoint Service::dueForRenewal(const ActiveMapping& active) {
  std::shared_lock lock(active.rw);
  platform::TimePoint earliest{};
  for (const auto& [id, entry] : active.devices) {
    // An entry with a call on its way is looked at again when the call is back.
    if (active.busy.count(id) != 0) continue;
    platform::TimePoint due = entry.Due();
    if (platform::IsZero(due)) continue;
    if (platform::IsZero(earliest) || due < earliest) earliest = due;
  }
  return earliest;
}

std::vector<std::shared_ptr<Service::ActiveMapping>> Service::snapshot() const {
  std::shared_lock lock(rw_);
  return activeMappings_;
}

void Service::updateDevices(const DeviceList& open, const DeviceList& close, bool backOffUnrenewed) {
  for (const auto& active : snapshot()) {
    openOnDevices(active, open);
    if (!close.empty()) closeOnDevices(active, close, /*notifyFailure=*/true);

    if (backOffUnrenewed) {
      // An entry on a device that has left the registry is never tried by a renewal pass;
      // once due it would fire the renewal again at once, so it waits like a failed one.
      std::unique_lock lock(active->rw);
      platform::TimePoint now = platform::Clock::now();
      for (auto& [id, entry] : active->devices) {
        if (std::any_of(open.begin(), open.end(), [&](auto& d) { return d->ID() == id; })) continue;
        platform::TimePoint due = entry.Due();
        if (!platform::IsZero(due) && due <= now) backOff(entry);
      }
    }
  }
  scheduleRenewalDue();
}

void Service::scheduleRenewalDue() {
  std::weak_ptr<Service> weak = weak_from_this();
  platform::Go([weak] {
    if (auto self = weak.lock()) self->updateRenewalDue();
  });
}

void Service::updateRenewalDue() {
  // One update at a time, each looking at the entries afresh: one that looked earlier
  // cannot undo a later one's timer.
  std::lock_guard lock(renewalLock_);
  std::vector<platform::TimePoint> dues;
  for (const auto& active : snapshot()) {
    platform::TimePoint due = dueForRenewal(*active);
    if (!platform::IsZero(due)) dues.push_back(due);
  }
  if (dues.empty()) {
    renewalDue_.SetFunc(nullptr);
    renewalDue_.Stop();
    return;
  }
  // The work goes in first, so a deadline already passed fires with it in place.
  std::weak_ptr<Service> weak = weak_from_this();
  renewalDue_.SetFunc([weak] {
    if (auto self = weak.lock()) self->renew();
  });
  for (auto due : dues) renewalDue_.Update(due);
}

void Service::renew() { updateDevices(registry_->Devices(), {}, /*backOffUnrenewed=*/true); }

void Service::notifyAllOnMappingChange(ChangeKind kind, const std::shared_ptr<ActiveMapping>& active) {
  std::vector<OnMappingChangeFunc> subscribers;
  {
    std::shared_lock lock(notifications_.rw);
    subscribers = notifications_.onMappingChange;
  }
  {
    std::shared_lock lock(active->notifications.rw);
    subscribers.insert(subscribers.end(), active->notifications.onMappingChange.begin(),
                       active->notifications.onMappingChange.end());
  }
  auto self = shared_from_this();
  for (auto& subscriber : subscribers) {
    platform::Go([self, subscriber = std::move(subscriber), kind, mapping = active->desiredMapping] {
      subscriber(*self, kind, mapping);
    });
  }
}

void Service::notifyDeviceChange(ChangeKind kind, const igd::DeviceID& device) {
  std::vector<OnDeviceChangeFunc> subscribers;
  {
    std::shared_lock lock(notifications_.rw);
    subscribers = notifications_.onDeviceChange;
  }
  for (auto& subscriber : subscribers) {
    platform::Go([subscriber = std::move(subscriber), kind, device] { subscriber(kind, device); });
  }
}

void Service::onRegistryChange(igd::ChangeKind kind, const std::shared_ptr<igd::Device>& device) {
  switch (kind) {
    case igd::ChangeKind::DeviceAdded:
      updateDevices({device}, {});
      notifyDeviceChange(ChangeKind::DeviceAdded, device->ID());
      break;
    case igd::ChangeKind::DeviceRemoved:
      updateDevices({}, {device});
      notifyDeviceChange(ChangeKind::DeviceRemoved, device->ID());
      break;
    case igd::ChangeKind::DeviceFailed:
      notifyDeviceChange(ChangeKind::DeviceFailed, device->ID());
      break;
    case igd::ChangeKind::SearchStateChanged:
      break;
  }
}

std::shared_ptr<Service::ActiveMapping> Service::findEqual(const std::shared_ptr<Mapping>& mapping) const {
  for (const auto& active : activeMappings_) {
    if (active->desiredMapping->Equal(mapping)) return active;
  }
  return nullptr;
}

std::shared_ptr<Mapping> Service::AddMapping(const std::shared_ptr<Mapping>& mapping, OnMappingChangeFunc subscriber) {
  if (!mapping) return nullptr;
  auto active = std::make_shared<ActiveMapping>();
  {
    std::unique_lock lock(rw_);
    if (auto existing = findEqual(mapping)) return existing->desiredMapping;
    active->desiredMapping = mapping;
    if (subscriber) active->notifications.onMappingChange.push_back(std::move(subscriber));
    activeMappings_.push_back(active);
  }
  // Each router gets the mapping in a task of its own, so a router that hangs delays no
  // other, and no lock of the service waits on a router.
  openOnDevices(active, registry_->Devices());
  notifyAllOnMappingChange(ChangeKind::MappingAdded, active);
  return mapping;
}

// Takes `active` out for good: calls still on their way close what they open. Waits a while
// for them, so a program that removes its mappings before it ends leaves none behind.
void Service::retire(ActiveMapping& active) {
  std::unique_lock lock(active.rw);
  active.removed = true;
  active.settled.wait_for(lock, kSettleWait, [&] { return active.busy.empty(); });
}

void Service::RemoveMapping(const std::shared_ptr<Mapping>& mapping) {
  std::shared_ptr<ActiveMapping> active;
  {
    std::unique_lock lock(rw_);
    active = findEqual(mapping);
    if (!active) return;
    std::erase(activeMappings_, active);
  }
  retire(*active);
  closeOnDevices(active, registry_->Devices(), /*notifyFailure=*/true);
  scheduleRenewalDue();
  notifyAllOnMappingChange(ChangeKind::MappingRemoved, active);
}

void Service::RemoveAllMapping() {
  std::vector<std::shared_ptr<ActiveMapping>> all;
  {
    std::unique_lock lock(rw_);
    all.swap(activeMappings_);
  }
  auto devices = registry_->Devices();
  for (const auto& active : all) {
    retire(*active);
    closeOnDevices(active, devices, /*notifyFailure=*/false);
    notifyAllOnMappingChange(ChangeKind::MappingRemoved, active);
  }
}

std::map<std::string, igd::DeviceID> Service::ExternalAddressesByDeviceForMapping(
    const std::shared_ptr<Mapping>& mapping) const {
  std::map<std::string, igd::DeviceID> addresses;
  std::shared_lock lock(rw_);
  auto active = findEqual(mapping);
  if (!active) return addresses;
  std::shared_lock mappingLock(active->rw);
  for (const auto& [id, entry] : active->devices) addresses.emplace(entry.port->ExternalAddress(), id);
  return addresses;
}

std::vector<std::string> Service::ExternalAddressesForMapping(const std::shared_ptr<Mapping>& mapping) const {
  std::vector<std::string> addresses;
  for (auto& [address, device] : ExternalAddressesByDeviceForMapping(mapping)) addresses.push_back(address);
  return addresses;
}

}  // namespace nat
