#include "nat/service.hpp"

#include <algorithm>
#include <mutex>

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
};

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

Service::OpenResult Service::openOnDevice(ActiveMapping& active, const std::shared_ptr<igd::Device>& device) {
  // Held across the device calls: one open or renewal of this mapping at a time.
  std::unique_lock lock(active.rw);
  igd::DeviceID id = device->ID();
  auto existing = active.devices.find(id);
  if (existing == active.devices.end()) {
    Opened opened = OpenNew(*active.desiredMapping, device);
    if (opened.port) granted(active.devices.insert_or_assign(id, Entry{opened.port}).first->second, {});
    return {opened.port, false, opened.error};
  }
  Entry& entry = existing->second;
  platform::TimePoint due = entry.Due();
  if (platform::IsZero(due) || due > platform::Clock::now()) return {};
  // A renewal asks for the external port the router gave last time.
  Opened opened = Renew(*active.desiredMapping, device, entry.port->ExternalAddress());
  if (opened.port) {
    Entry before = entry;
    entry = Entry{opened.port};
    granted(entry, before);
  } else {
    // The entry stays, and waits before the next try.
    backOff(entry);
  }
  return {opened.port, true, opened.error};
}

void Service::openOnDevices(ActiveMapping& active, const DeviceList& devices, DeviceList* opened, DeviceList* renewed,
                            igd::ErrorsByDeviceID* errors) {
  for (const auto& device : devices) {
    OpenResult result = openOnDevice(active, device);
    if (result.error) (*errors)[device->ID()] = result.error;
    if (result.port) (result.renewal ? renewed : opened)->push_back(device);
  }
}

std::pair<bool, platform::Error> Service::closeOnDevice(ActiveMapping& active,
                                                        const std::shared_ptr<igd::Device>& device) {
  std::unique_lock lock(active.rw);
  auto found = active.devices.find(device->ID());
  if (found == active.devices.end()) return {false, {}};
  // Forget the entry first: a close that fails still drops it.
  std::shared_ptr<igd::MappedPort> port = std::move(found->second.port);
  active.devices.erase(found);
  return {true, device->ClosePortMapping(*port)};
}

std::vector<igd::DeviceID> Service::closeOnDevices(ActiveMapping& active, const DeviceList& devices,
                                                   igd::ErrorsByDeviceID* errors) {
  std::vector<igd::DeviceID> closed;
  for (const auto& device : devices) {
    auto [done, error] = closeOnDevice(active, device);
    if (error) (*errors)[device->ID()] = error;
    if (done) closed.push_back(device->ID());
  }
  return closed;
}

platform::TimePoint Service::dueForRenewal(const ActiveMapping& active) {
  std::shared_lock lock(active.rw);
  platform::TimePoint earliest{};
  for (const auto& [id, entry] : active.devices) {
    platform::TimePoint due = entry.Due();
    if (platform::IsZero(due)) continue;
    if (platform::IsZero(earliest) || due < earliest) earliest = due;
  }
  return earliest;
}

void Service::updateDevices(const DeviceList& open, const DeviceList& close, bool backOffUnrenewed) {
  for (const auto& active : activeMappings_) {
    DeviceList opened, renewed;
    igd::ErrorsByDeviceID errors;
    openOnDevices(*active, open, &opened, &renewed, &errors);
    registry_->ReportErrorsByDeviceID(errors);
    if (!opened.empty()) notifyAllOnMappingChange(ChangeKind::MappingOpened, active);
    if (!renewed.empty()) notifyAllOnMappingChange(ChangeKind::MappingRenewed, active);
    if (!errors.empty()) notifyAllOnMappingChange(ChangeKind::MappingFailed, active);

    errors.clear();
    auto closed = closeOnDevices(*active, close, &errors);
    registry_->ReportErrorsByDeviceID(errors);
    if (!closed.empty()) notifyAllOnMappingChange(ChangeKind::MappingClosed, active);
    if (!errors.empty()) notifyAllOnMappingChange(ChangeKind::MappingFailed, active);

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
  std::weak_ptr<Service> weak = weak_from_this();
  platform::Go([weak] {
    if (auto self = weak.lock()) self->updateRenewalDue();
  });
}

void Service::updateRenewalDue() {
  std::shared_lock lock(rw_);
  std::vector<platform::TimePoint> dues;
  for (const auto& active : activeMappings_) {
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

void Service::renew() {
  std::shared_lock lock(rw_);
  updateDevices(registry_->Devices(), {}, /*backOffUnrenewed=*/true);
}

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
  std::shared_lock lock(rw_);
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
  std::unique_lock lock(rw_);
  if (auto existing = findEqual(mapping)) return existing->desiredMapping;
  auto active = std::make_shared<ActiveMapping>();
  active->desiredMapping = mapping;
  if (subscriber) active->notifications.onMappingChange.push_back(std::move(subscriber));
  activeMappings_.push_back(active);
  updateDevices(registry_->Devices(), {});
  notifyAllOnMappingChange(ChangeKind::MappingAdded, active);
  return mapping;
}

void Service::RemoveMapping(const std::shared_ptr<Mapping>& mapping) {
  std::unique_lock lock(rw_);
  auto active = findEqual(mapping);
  if (!active) return;
  igd::ErrorsByDeviceID errors;
  auto closed = closeOnDevices(*active, registry_->Devices(), &errors);
  registry_->ReportErrorsByDeviceID(errors);
  if (!closed.empty()) notifyAllOnMappingChange(ChangeKind::MappingClosed, active);
  if (!errors.empty()) notifyAllOnMappingChange(ChangeKind::MappingFailed, active);
  std::erase(activeMappings_, active);
  std::weak_ptr<Service> weak = weak_from_this();
  platform::Go([weak] {
    if (auto self = weak.lock()) self->updateRenewalDue();
  });
  notifyAllOnMappingChange(ChangeKind::MappingRemoved, active);
}

void Service::RemoveAllMapping() {
  std::unique_lock lock(rw_);
  auto devices = registry_->Devices();
  for (const auto& active : activeMappings_) {
    igd::ErrorsByDeviceID errors;
    auto closed = closeOnDevices(*active, devices, &errors);
    registry_->ReportErrorsByDeviceID(errors);
    if (!closed.empty()) notifyAllOnMappingChange(ChangeKind::MappingClosed, active);
    notifyAllOnMappingChange(ChangeKind::MappingRemoved, active);
  }
  activeMappings_.clear();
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
