#pragma once
// The port-mapping service: keeps a list of desired mappings open on every router that its
// device registry knows. It opens each mapping on every device (asking the mapping's port
// function for another external port when the wanted one is taken), renews each before its
// lease ends, closes removed mappings, follows devices as the registry adds and removes them,
// and tells subscribers about every change.
//
// Device errors never reach the callers: they go to the registry for a re-check of the device
// and to subscribers as MappingFailed. Every notice runs each subscriber as a task of its own,
// outside all locks and in no guaranteed order; subscribers may call back into the service.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "due/due.hpp"
#include "igd/igd.hpp"
#include "igd/registry.hpp"
#include "nat/mapping.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace nat {

// Mapping notices use 1 to 6; device notices 0 to 2.
enum class ChangeKind : int {
  DeviceFailed = 0,
  DeviceAdded = 1,
  DeviceRemoved = 2,
  MappingAdded = 1,
  MappingRemoved = 2,
  MappingOpened = 3,   // newly opened on at least one device
  MappingRenewed = 4,  // renewed on at least one device
  MappingClosed = 5,   // closed on at least one device
  MappingFailed = 6,   // opening, renewing or closing failed on at least one device
};

class Service;

using OnDeviceChangeFunc = std::function<void(ChangeKind kind, const igd::DeviceID& device)>;
using OnMappingChangeFunc = std::function<void(Service& service, ChangeKind kind, const std::shared_ptr<Mapping>& mapping)>;

class Service : public std::enable_shared_from_this<Service> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Made through NewService only: its tasks keep it alive.
  Service(Private, std::shared_ptr<igd::Registry> registry);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The mapping in force: an equal one already added (the subscriber is then not registered
  // and nothing is opened), else `mapping`, which is then opened on every device.
  std::shared_ptr<Mapping> AddMapping(const std::shared_ptr<Mapping>& mapping, OnMappingChangeFunc subscriber = nullptr);
  // Closes the equal added mapping on every device and drops it; nothing when none was added.
  void RemoveMapping(const std::shared_ptr<Mapping>& mapping);
  // Closes every mapping on every device and drops them all.
  void RemoveAllMapping();

  // The distinct external addresses ("ip:port", IPv6 in brackets) of the equal added mapping
  // over all devices, in no particular order; empty when none.
  std::vector<std::string> ExternalAddressesForMapping(const std::shared_ptr<Mapping>& mapping) const;
  // External address to device for the equal added mapping; empty when none.
  std::map<std::string, igd::DeviceID> ExternalAddressesByDeviceForMapping(const std::shared_ptr<Mapping>& mapping) const;

  void RegisterOnDeviceChange(OnDeviceChangeFunc subscriber);
  void RegisterOnMappingChange(OnMappingChangeFunc subscriber);

  // A renewal that fails is tried again after `first`, the pause doubling per failure of the
  // same entry up to `longest` (30 seconds and 10 minutes); a success resets it.
  void SetRenewalBackoff(platform::Duration first, platform::Duration longest);

 private:
  friend std::shared_ptr<Service> NewService(std::shared_ptr<igd::Registry> registry);

  struct Notifications {
    mutable std::shared_mutex rw;
    std::vector<OnDeviceChangeFunc> onDeviceChange;
    std::vector<OnMappingChangeFunc> onMappingChange;
  };
  struct Entry;
  struct ActiveMapping;
  struct OpenResult;
  using DeviceList = std::vector<std::shared_ptr<igd::Device>>;

  // Takes the device for one opening or renewal when nothing is open there or its entry is
  // due and no call for it is on its way; `renewFrom` receives the address to renew.
  bool claim(ActiveMapping& active, const igd::DeviceID& id, std::string* renewFrom);
  // The device calls of a claimed opening, run without any lock held, and their outcome.
  OpenResult openClaimed(ActiveMapping& active, const std::shared_ptr<igd::Device>& device, const std::string& renewFrom);
  // Opens or renews on each device that can be claimed, each in a task of its own that
  // reports and notifies; returns at once.
  void openOnDevices(const std::shared_ptr<ActiveMapping>& active, const DeviceList& devices);
  std::pair<bool, platform::Error> closeOnDevice(ActiveMapping& active, const std::shared_ptr<igd::Device>& device);
  // Closes on every device at once and returns when all are done; reports and notifies.
  void closeOnDevices(const std::shared_ptr<ActiveMapping>& active, const DeviceList& devices, bool notifyFailure);
  static platform::TimePoint dueForRenewal(const ActiveMapping& active);
  void backOff(Entry& entry);
  // After a successful opening that replaced `before`: a router that keeps granting leases
  // that fall due within seconds waits like one that fails.
  void granted(Entry& entry, const Entry& before);
  void retire(ActiveMapping& active);

  // None of these is called with a lock of the service held.
  std::vector<std::shared_ptr<ActiveMapping>> snapshot() const;
  void updateDevices(const DeviceList& open, const DeviceList& close, bool backOffUnrenewed = false);
  void renew();
  void scheduleRenewalDue();
  void updateRenewalDue();
  void notifyAllOnMappingChange(ChangeKind kind, const std::shared_ptr<ActiveMapping>& active);
  void notifyDeviceChange(ChangeKind kind, const igd::DeviceID& device);
  void onRegistryChange(igd::ChangeKind kind, const std::shared_ptr<igd::Device>& device);
  std::shared_ptr<ActiveMapping> findEqual(const std::shared_ptr<Mapping>& mapping) const;

  Notifications notifications_;
  std::shared_ptr<igd::Registry> registry_;
  mutable std::shared_mutex rw_;
  std::vector<std::shared_ptr<ActiveMapping>> activeMappings_;
  due::Due renewalDue_;
  std::mutex renewalLock_;  // one update of renewalDue_ at a time
  igd::CancelFunc cancelRegistry_;
  std::atomic<platform::Duration> backoffFirst_;
  std::atomic<platform::Duration> backoffLongest_;
};

// A service that follows the shared registry; each program makes one and keeps it.
std::shared_ptr<Service> NewService();
// A service that follows `registry` (tests give each service a registry of its own).
std::shared_ptr<Service> NewService(std::shared_ptr<igd::Registry> registry);

}  // namespace nat
