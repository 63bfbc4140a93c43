#include <algorithm>
#include <cctype>

#include "localservice/localservice.hpp"
#include "pmp/pmp.hpp"

namespace pmp {
namespace {

constexpr platform::Duration kRenewalFloor = std::chrono::seconds(2);

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

pmpDevice::pmpDevice(igd::IP localIP, igd::IP gatewayIP, Client client)
    : localIP_(localIP), gatewayIP_(gatewayIP), client_(std::move(client)) {}

igd::DeviceID pmpDevice::ID() { return "NAT-PMP@" + localservice::IPText(gatewayIP_); }

igd::IP pmpDevice::GetExternalIPAddress(platform::Error* error) {
  ExternalAddressResponse response;
  platform::Error failure = client_.GetExternalAddress(&response);
  if (error != nullptr) *error = failure;
  if (failure) return boost::asio::ip::address_v4::any();
  igd::IP ip = boost::asio::ip::address_v4(response.address);
  recent_.Remember(ip);
  return ip;
}

std::shared_ptr<igd::MappedPort> pmpDevice::OpenPortMapping(const igd::Protocol& protocol, const std::optional<igd::IP>&,
                                                            int internal_port, int external_port, const std::string&,
                                                            platform::Duration lease, platform::Error* error) {
  auto fail = [&](platform::Error e) -> std::shared_ptr<igd::MappedPort> {
    if (error != nullptr) *error = std::move(e);
    return nullptr;
  };
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  // Lifetime 0 would ask the gateway to delete the mapping instead.
  if (seconds <= 0) return fail(platform::Error("NAT-PMP lease must be non-0"));
  auto lifetime = static_cast<std::uint32_t>(std::min<long long>(seconds, UINT32_MAX));
  MappingResponse mapping;
  std::string lower = Lower(protocol);
  if (auto failure = client_.AddPortMapping(lower, internal_port, external_port, lifetime, &mapping)) return fail(failure);
  platform::Error lookup;
  auto recent = recent_.Fresh();
  igd::IP external = recent ? *recent : GetExternalIPAddress(&lookup);
  if (!lookup && external.is_unspecified()) {
    lookup = platform::Error("the gateway answered no usable address");
    // Nobody could reach the mapping through that address: take it back.
    MappingResponse ignored;
    (void)client_.AddPortMapping(lower, internal_port, 0, 0, &ignored);
  }
  if (lookup) return fail(platform::Error("Failed looking up external address: " + lookup.text()));
  // Renewing at half the granted lifetime keeps the mapping alive through one lost renewal.
  // Halved in milliseconds, not whole seconds (a 1 s grant would be due at once), and never
  // sooner than the floor: a gateway granting a second or two is not asked again and again.
  std::uint32_t granted = mapping.lifetimeSeconds != 0 ? mapping.lifetimeSeconds : lifetime;
  platform::Duration half = std::chrono::milliseconds(std::int64_t{granted} * 1000 / 2);
  auto renewal = platform::Clock::now() + std::max(half, kRenewalFloor);
  if (error != nullptr) *error = {};
  return std::make_shared<igd::BasicMappedPort>(
      ID(), internal_port, localservice::JoinHostPort(localservice::IPText(external), mapping.mappedExternalPort),
      protocol, renewal);
}

platform::Error pmpDevice::ClosePortMapping(const igd::MappedPort& port) {
  MappingResponse response;
  return client_.AddPortMapping(Lower(port.Protocol()), port.LocalPort(), 0, 0, &response);
}

}  // namespace pmp
