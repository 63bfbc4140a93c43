/*
 * Keeps at most one TCP port mapping in step with the server's listening port and the settings.
 * The setters store a value under settings_ and ask for a sync, as do the service and registry
 * callbacks; Sync then compares the wanted mapping with the held one and publishes the result in
 * the state tree. rw_ is held for a whole Sync or removal, settings_ just for short copies, so
 * MappedPort needn't wait for a router call. Where both are held, rw_ is taken first.
 */
#include "addition/nat.hpp"

#include <chrono>
#include <mutex>

#include "localservice/localservice.hpp"
#include "nat/port_sequence.hpp"
#include "platform/line_writer.hpp"
#include "platform/tasks.hpp"
#include "state/state.hpp"

namespace addition {
namespace {

constexpr const char* kDescription = "Vesk Ostrel";
constexpr auto kLease = std::chrono::hours(1);

// Gives 0 for whatever isn't a port. The five-character limit keeps the sum at 99999 or less, so
// it can't overflow: "8080" builds 8, 80, 808, 8080, while "70000" fails the last check.
int PortOf(const std::string& address) {
  std::string host, port;
  if (!localservice::SplitHostPort(address, &host, &port) || port.empty() || port.size() > 5) return 0;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : 0;
}

std::string NatURL(const std::string& address) {
  std::string url = "http://" + address;
  const std::string suffix = ":80";
  if (url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0) {
    url.resize(url.size() - suffix.size());
  }
  return url;
}

}  // namespace

void NatAddition::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(settings_);
    if (enabled == enabled_) return;
    enabled_ = enabled;
  }
  NeedsSync();
}

void NatAddition::SetExternalPort(int port) {
  {
    std::lock_guard lock(settings_);
    if (port == port_) return;
    port_ = port;
  }
  NeedsSync();
}

// Has an effect just until the first Sync that creates the service, which asks the source once.
void NatAddition::SetRegistrySource(RegistrySource source) {
  std::unique_lock lock(rw_);
  registrySource_ = std::move(source);
}

int NatAddition::MappedPort() {
  // Asking the service here would wait for whatever router call it is in.
  std::lock_guard lock(settings_);
  return enabled_ ? mappedPort_ : 0;
}

void NatAddition::setMappedPort(int port) {
  std::lock_guard lock(settings_);
  mappedPort_ = port;
}

void NatAddition::Sync(ServerCore& core) {
  std::unique_lock lock(rw_);
  core_ = &core;
  bool enabled;
  int port;
  {
    std::lock_guard settings(settings_);
    enabled = enabled_;
    port = port_;
  }
  if (!enabled || !core.IsServing()) {
    // removeMapping takes rw_, which this Sync still holds, so calling it directly would deadlock;
    // as a task it waits and then checks the settings again.
    platform::Go([this] { removeMapping(); });
    core.State()->SetValue("nat", "");
    return;
  }
  if (!service_) {
    registry_ = registrySource_ ? registrySource_() : igd::SharedRegistry();
    service_ = nat::NewService(registry_);
    // Both only ask for another sync, whatever changed; the addition lives as long as the
    // process, like the service and the registry.
    service_->RegisterOnMappingChange([this](nat::Service&, nat::ChangeKind, const std::shared_ptr<nat::Mapping>&) {
      NeedsSync();
    });
    registry_->RegisterOnChange([this](igd::Registry&, igd::ChangeKind, const std::shared_ptr<igd::Device>&) {
      NeedsSync();
    });
  }
  const int listener_port = core.ListenerPort();
  if (listener_port == 0) {
    platform::WriteLine("[NAT] Can not map listening port 0");
    return;
  }
  // A set port of 0 means "same as the listener": with the listener on 8080, 0 asks for 8080
  // outside and 9000 asks for 9000.
  const int desired = port != 0 ? port : listener_port;
  auto mapping = std::make_shared<nat::Mapping>("TCP", std::nullopt, listener_port, desired, kDescription, kLease);
  mapping->SetDesiredExternalPortFunc(nat::PreferencedPredictableRandomPortSequence(core.ContentIdentifier(), desired));
  // An equal mapping is left alone, so the syncs that its own changes trigger don't replace it
  // over and over.
  if (!mapping->Equal(mapping_)) {
    if (mapping_) service_->RemoveMapping(mapping_);
    mapping_ = service_->AddMapping(mapping);
  }
  auto state = core.State();
  if (mapping_) {
    auto addresses = service_->ExternalAddressesForMapping(mapping_);
    setMappedPort(addresses.empty() ? 0 : PortOf(addresses.front()));
    state->SetValue("nat-url", addresses.empty() ? "" : NatURL(addresses.front()));
  }
  state->SetValue("nat-devices", std::to_string(registry_->Devices().size()));
  state->SetValue("nat-state", registry_->State() == igd::SearchState::SearchInProgress ? "Searching" : "");
  std::string names;
  for (const auto& name : igd::SupportedProtocols()) {
    if (!names.empty()) names += ";";
    names += name;
  }
  state->SetValue("nat", names);
}

void NatAddition::removeMapping() {
  std::unique_lock lock(rw_);
  // Several syncs can each queue a removal; the first to finish resets mapping_ and the rest end
  // here.
  if (!service_ || !mapping_) return;
  bool enabled;
  {
    std::lock_guard settings(settings_);
    enabled = enabled_;
  }
  // A sync after the one that queued this removal may want the mapping again (the reach went
  // to 2, away, and back in quick succession): then it stays.
  if (enabled && core_ != nullptr && core_->IsServing()) return;
  service_->RemoveMapping(mapping_);
  mapping_.reset();
  setMappedPort(0);
  if (core_) core_->State()->SetValue("nat-url", "");
}

}  // namespace addition
