#pragma once
// In-process stand-ins for routers and for a discovery source, scriptable per test: refuse
// a port or every port, fail, hang, change the external address.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "igd/igd.hpp"
#include "igd/registry.hpp"
#include "localservice/localservice.hpp"
#include "platform/clock.hpp"
#include "platform/context.hpp"

namespace fake {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` has passed; true when it held.
inline bool Eventually(const std::function<bool()>& done, platform::Duration limit = 2s) {
  auto end = platform::Clock::now() + limit;
  while (!done()) {
    if (platform::Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Device : public igd::Device {
 public:
  explicit Device(igd::DeviceID id, std::string externalIP = "203.0.113.7")
      : id_(std::move(id)), externalIP_(std::move(externalIP)), mappedHost_(externalIP_) {}
  ~Device() override { Hang(false); }

  // --- script ---
  void RefusePort(int port) {
    std::lock_guard lock(mutex_);
    refused_.insert(port);
  }
  void RefuseEverything(bool on) {
    std::lock_guard lock(mutex_);
    refuseAll_ = on;
  }
  // The router's WAN address: the answer of GetExternalIPAddress and the host of new mappings.
  void SetExternalIP(const std::string& ip) {
    std::lock_guard lock(mutex_);
    externalIP_ = ip;
    mappedHost_ = ip;
  }
  // Only the host that new mappings report (a router may answer "0.0.0.0" or nothing).
  void SetMappedHost(const std::string& host) {
    std::lock_guard lock(mutex_);
    mappedHost_ = host;
  }
  void FailExternalIP(bool on) {
    std::lock_guard lock(mutex_);
    failExternalIP_ = on;
  }
  // A mapping is due for renewal this long before its lease ends (10 s, as routers are asked).
  void SetRenewBefore(platform::Duration margin) {
    std::lock_guard lock(mutex_);
    renewBefore_ = margin;
  }
  // The address that announced the router (by default, the router is its own).
  void SetOrigin(const std::string& origin) {
    std::lock_guard lock(mutex_);
    origin_ = origin;
  }
  // While on, OpenPortMapping and GetExternalIPAddress block (at most 5 s).
  void Hang(bool on) {
    {
      std::lock_guard lock(mutex_);
      hang_ = on;
    }
    released_.notify_all();
  }
  bool Hanging() {
    std::lock_guard lock(mutex_);
    return hung_ > 0;
  }

  // --- records ---
  std::vector<int> RequestedPorts() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  std::vector<platform::TimePoint> OpenTimes() {
    std::lock_guard lock(mutex_);
    return openTimes_;
  }
  size_t OpenCalls() { return RequestedPorts().size(); }
  std::vector<std::string> Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  int ExternalIPCalls() {
    std::lock_guard lock(mutex_);
    return externalIPCalls_;
  }

  // --- igd::Device ---
  platform::Error ClosePortMapping(const igd::MappedPort& port) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(port.ExternalAddress());
    return {};
  }
  igd::IP GetExternalIPAddress(platform::Error* error) override {
    std::unique_lock lock(mutex_);
    ++externalIPCalls_;
    WaitWhileHung(lock);
    if (failExternalIP_) {
      *error = platform::Error("no answer from router");
      return {};
    }
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(externalIP_, ec);
    return ec ? igd::IP() : ip;
  }
  igd::IP GetLocalIPAddress() override { return boost::asio::ip::make_address("127.0.0.1"); }
  igd::DeviceID ID() override { return id_; }
  std::string Origin() override {
    std::lock_guard lock(mutex_);
    return origin_.empty() ? id_ : origin_;
  }
  std::shared_ptr<igd::MappedPort> OpenPortMapping(const igd::Protocol& protocol, const std::optional<igd::IP>&,
                                                   int internal_port, int external_port, const std::string&,
                                                   platform::Duration lease, platform::Error* error) override {
    std::unique_lock lock(mutex_);
    requested_.push_back(external_port);
    openTimes_.push_back(platform::Clock::now());
    WaitWhileHung(lock);
    if (refuseAll_ || refused_.count(external_port) != 0) {
      *error = platform::Error("ConflictInMappingEntry " + std::to_string(external_port));
      return nullptr;
    }
    std::string address = mappedHost_.empty() ? std::string() : localservice::JoinHostPort(mappedHost_, external_port);
    return std::make_shared<igd::BasicMappedPort>(id_, internal_port, address, protocol,
                                                  platform::Clock::now() + lease - renewBefore_);
  }

 private:
  void WaitWhileHung(std::unique_lock<std::mutex>& lock) {
    ++hung_;
    released_.wait_for(lock, 5s, [this] { return !hang_; });
    --hung_;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  igd::DeviceID id_;
  std::string externalIP_;
  std::string mappedHost_;
  std::string origin_;
  std::set<int> refused_;
  bool refuseAll_ = false;
  bool failExternalIP_ = false;
  bool hang_ = false;
  int hung_ = 0;
  platform::Duration renewBefore_ = 10s;
  std::vector<int> requested_;
  std::vector<platform::TimePoint> openTimes_;
  std::vector<std::string> closed_;
  int externalIPCalls_ = 0;
};

// The discovery sources of the test process: "FakeA" and "FakeB", each running whatever
// script the test gave it (none: finds nothing).
using Script = std::function<void(const platform::Context&, const igd::DeviceSink&)>;

struct Sources {
  std::mutex mutex;
  Script a, b;
  static Sources& Get() {
    static Sources* sources = [] {
      auto* s = new Sources;
      igd::Register("FakeA", [s](const platform::Context& ctx, const igd::DeviceSink& sink) {
        Script script;
        {
          std::lock_guard lock(s->mutex);
          script = s->a;
        }
        if (script) script(ctx, sink);
        return platform::Error();
      });
      igd::Register("FakeB", [s](const platform::Context& ctx, const igd::DeviceSink& sink) {
        Script script;
        {
          std::lock_guard lock(s->mutex);
          script = s->b;
        }
        if (script) script(ctx, sink);
        return platform::Error();
      });
      return s;
    }();
    return *sources;
  }
  void Set(Script scriptA, Script scriptB = nullptr) {
    std::lock_guard lock(mutex);
    a = std::move(scriptA);
    b = std::move(scriptB);
  }
};

// Adds `devices` to `registry` through one search of source FakeA.
inline void AddDevices(igd::Registry& registry, std::vector<std::shared_ptr<igd::Device>> devices) {
  Sources::Get().Set([devices](const platform::Context&, const igd::DeviceSink& sink) {
    for (const auto& d : devices) sink(d);
  });
  registry.Discover(platform::Context::Background());
  Sources::Get().Set(nullptr);
}

}  // namespace fake
