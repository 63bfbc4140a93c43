#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "addition/addition.hpp"
#include "igd/registry.hpp"
#include "nat/mapping.hpp"
#include "nat/service.hpp"

namespace addition {

// Keeps a TCP mapping of the file listener's port open on every router the port-mapping
// library finds while the site is to be reached from the internet, and publishes "nat-url",
// "nat", "nat-devices" and "nat-state".
//
// A sync holds the addition's lock across its calls to the routers, which may take as long
// as a router's time-outs. The settings and the mapped port have a lock of their own, so the
// administration API and the other additions never wait for a router.
class NatAddition : public Addition {
 public:
  using RegistrySource = std::function<std::shared_ptr<igd::Registry>()>;

  // On only while reach is 2.
  void SetEnabled(bool enabled);
  // The desired external port; 0 means the listener's port.
  void SetExternalPort(int port);
  // The port of the mapping's first external address as of the last sync; 0 when off,
  // unmapped or unreadable.
  int MappedPort();
  void Sync(ServerCore& core) override;

  // Where the routers come from: the shared registry unless a test gives its own. Call
  // before the first sync.
  void SetRegistrySource(RegistrySource source);

 private:
  void removeMapping();  // a task
  void setMappedPort(int port);

  std::mutex settings_;  // guards enabled_, port_ and mappedPort_; never held across a router call
  bool enabled_ = false;
  int port_ = 0;
  int mappedPort_ = 0;

  std::shared_mutex rw_;  // one sync or removal at a time; guards the fields below
  std::shared_ptr<igd::Registry> registry_;
  std::shared_ptr<nat::Service> service_;
  std::shared_ptr<nat::Mapping> mapping_;
  RegistrySource registrySource_;
  ServerCore* core_ = nullptr;  // the server that syncs this addition; lives as long
};

}  // namespace addition
