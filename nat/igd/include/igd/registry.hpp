#pragma once
// The device registry: searches for gateway devices through every registered source, keeps
// the devices it finds by their ID, searches again at growing intervals, re-checks a device
// after an error and tells its subscribers about every change.
//
// Every notice starts each subscriber as a task of its own, never under a registry lock, so
// subscribers may call back into the registry (and cancel themselves).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "igd/igd.hpp"
#include "platform/clock.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace igd {

enum class SearchState : int { NotSearched = 0, SearchInProgress = 1, SearchFinished = 2 };

enum class ChangeKind : int {
  DeviceFailed = 0,  // a device failed its re-check (it is removed right after)
  DeviceAdded = 1,
  DeviceRemoved = 2,
  SearchStateChanged = 3,  // the notice carries no device
};

class Registry;

// A change subscriber; `device` is null for SearchStateChanged.
using OnChangeFunc = std::function<void(Registry& registry, ChangeKind kind, const std::shared_ptr<Device>& device)>;
// Errors that one operation met, by device.
using ErrorsByDeviceID = std::map<DeviceID, platform::Error>;
// Removes one subscriber; calling it again, or after the registry is gone, does nothing.
using CancelFunc = std::function<void()>;

// Bounds of the shared registry's repeated search (1 second and 1 hour); read when
// SharedRegistry makes the registry, so tests set them before that.
extern std::atomic<platform::Duration> DiscoverMin;
extern std::atomic<platform::Duration> DiscoverMax;

// The context of the shared registry's searches: never cancelled, no deadline.
platform::Context DiscoverCtx();

// Any host on the network can answer a search, with as many made-up devices as it likes:
// the registry keeps at most this many devices announced by one address, and this many in
// all; later ones are dropped until a kept one is removed.
inline constexpr std::size_t kMaxDevicesPerOrigin = 8;
inline constexpr std::size_t kMaxDevices = 32;

class Registry : public std::enable_shared_from_this<Registry> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Made through NewRegistry or SharedRegistry only: its tasks keep it alive.
  explicit Registry(Private);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends a subscriber; the returned function removes it.
  CancelFunc RegisterOnChange(OnChangeFunc subscriber);

  // A snapshot of the devices, in no particular order.
  std::vector<std::shared_ptr<Device>> Devices() const;
  SearchState State() const;

  // Starts an asynchronous re-check of the device: one that no longer answers is announced
  // (DeviceFailed) and removed; one that answers without a usable address is removed.
  // The error itself only triggers the re-check.
  void ReportError(const std::shared_ptr<Device>& device, const platform::Error& error);
  // ReportError for every registered device named in `errors`.
  void ReportErrorsByDeviceID(const ErrorsByDeviceID& errors);

  // Runs one search over all sources and returns when every source has returned.
  void Discover(const platform::Context& ctx);
  // Starts the repeated search as a task and returns. The pause after each search grows
  // fourfold while devices are known and twofold while none is, up to `longest`.
  void DiscoverAtIntervals(const platform::Context& ctx, platform::Duration first, platform::Duration longest);

 private:
  friend std::shared_ptr<Registry> NewRegistry();

  struct Subscriber {
    std::uint64_t id;
    OnChangeFunc func;
  };

  void setState(SearchState state);
  void addDevice(const std::shared_ptr<Device>& device);
  void removeDevice(const std::shared_ptr<Device>& device);
  void notifyOnChange(ChangeKind kind, const std::shared_ptr<Device>& device);
  void recheck(const std::shared_ptr<Device>& device);
  void cancel(std::uint64_t id);

  mutable std::shared_mutex rw_;
  std::mutex failure_;  // one re-check at a time
  std::map<DeviceID, std::shared_ptr<Device>> devices_;
  std::map<std::string, std::size_t> perOrigin_;  // devices kept, by the address that announced them
  bool fullLogged_ = false;
  SearchState state_ = SearchState::NotSearched;
  std::vector<Subscriber> onChange_;
  std::uint64_t onChangeCount_ = 0;
};

// A fresh registry that has never searched (programs use SharedRegistry; tests use this).
std::shared_ptr<Registry> NewRegistry();

// The one process-wide registry. The first call makes it and starts its searches: one at
// once and then, when 0 < DiscoverMin <= DiscoverMax, repeated ones at growing intervals.
std::shared_ptr<Registry> SharedRegistry();

}  // namespace igd
