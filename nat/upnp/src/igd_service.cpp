/*
 * Controls one gateway service: asks for the external address and adds or deletes port mappings.
 * Each operation sends a SOAP action to the service's URL through SendAction and decodes the
 * answer. OpenPortMapping needs an external address first, either a recent one from recent_ or a
 * fresh GetExternalIPAddress call. When the router refuses a mapping action, its UPnP fault goes
 * to the log while the caller gets the request's error.
 */
#include "upnp/igd_service.hpp"

#include "localservice/localservice.hpp"
#include "platform/logger.hpp"
#include "platform/utf8.hpp"
#include "upnp/soap.hpp"

namespace upnp {
namespace {

// A mapping is reported as expiring this much before the router drops it, which leaves time to
// renew. Leases no longer than this are refused.
constexpr auto kLeaseMargin = std::chrono::seconds(10);

// Text a router chose, made safe and short for one log line.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kMost = 200;
  // The cut counts bytes and may split a multi-byte character, so the UTF-8 repair has to come
  // after it.
  std::string out = platform::ToValidUTF8(text.substr(0, kMost));
  if (text.size() > kMost) out += "...";
  return out;
}

// The router's UPnP error code and description of a refused action, for the log only:
// callers get the request's own error.
void LogFault(const std::string& action, const std::string& url, const SOAPFault& fault) {
  // Zero is what DecodeSOAPFault leaves when the answer carries no UPnP error, so there is nothing
  // to log.
  if (fault.errorCode == 0) return;
  platform::ErrorLogger().Print(platform::Sprintf("[INFO] UPnP %s at %s refused: error %d (%s)", action.c_str(),
                                                  Quoted(url).c_str(), fault.errorCode,
                                                  Quoted(fault.errorDescription).c_str()));
}

}  // namespace

IGDService::IGDService(std::string uuid, DeviceRecord device, std::string serviceID, std::string url, std::string urn,
                       igd::IP localIP)
    : uuid_(std::move(uuid)),
      device_(std::move(device)),
      serviceID_(std::move(serviceID)),
      url_(std::move(url)),
      urn_(std::move(urn)),
      localIP_(localIP) {}

// Includes the URN and URL, so two services of one device that differ in either get different IDs.
igd::DeviceID IGDService::ID() {
  return uuid_ + "/" + device_.FriendlyName + "/" + serviceID_ + "/" + urn_ + "/" + url_;
}

// The error pointer may be null; otherwise it is written on success too, which clears an older
// error.
igd::IP IGDService::GetExternalIPAddress(platform::Error* error) {
  std::string body, text;
  platform::Error failure = SendAction(url_, urn_, "GetExternalIPAddress", {}, &body);
  if (!failure) failure = DecodeExternalIPAddress(body, &text);
  if (error != nullptr) *error = failure;
  if (failure) return {};
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(text, ec);
  // Text that is no address is not reported as an error: the result is the unspecified address,
  // which OpenPortMapping tests for.
  if (ec) ip = igd::IP();
  recent_.Remember(ip);
  return ip;
}

// The unnamed address parameter is ignored: the mapping points to localIP_, found during
// discovery. The external address is settled before AddPortMapping is sent, so a failed lookup
// leaves no mapping behind on the router.
std::shared_ptr<igd::MappedPort> IGDService::OpenPortMapping(const igd::Protocol& protocol, const std::optional<igd::IP>&,
                                                             int internal_port, int external_port,
                                                             const std::string& description, platform::Duration lease,
                                                             platform::Error* error) {
  auto fail = [&](platform::Error e) -> std::shared_ptr<igd::MappedPort> {
    if (error != nullptr) *error = std::move(e);
    return nullptr;
  };
  if (lease <= kLeaseMargin) return fail(platform::Error("Duration must be greater than 10s"));
  platform::Error lookup;
  auto recent = recent_.Fresh();
  // When a recent address is used, lookup stays empty and the next check passes.
  igd::IP external = recent ? *recent : GetExternalIPAddress(&lookup);
  if (lookup) return fail(platform::Error("Failed looking up external address: " + lookup.text()));
  if (external.is_unspecified()) {
    // Published as-is this would hand out an address nobody can reach.
    return fail(platform::Error("Failed looking up external address: the router answered no usable address"));
  }
  // Rounds down: a lease of 60.9 s is requested as 60. The returned mapping then expires 50.9 s
  // from now.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  std::string body;
  auto arguments = AddPortMappingArguments(external_port, protocol, internal_port, localservice::IPText(localIP_),
                                           description, seconds);
  if (auto failure = SendAction(url_, urn_, "AddPortMapping", arguments, &body)) {
    // A transport failure has no answer to decode; an answer that is no readable SOAP fault
    // gives the decoding error.
    SOAPFault fault;
    if (body.empty()) return fail(failure);
    if (auto decoding = DecodeSOAPFault(body, &fault)) return fail(decoding);
    LogFault("AddPortMapping", url_, fault);
    return fail(failure);
  }
  if (error != nullptr) *error = {};
  return std::make_shared<igd::BasicMappedPort>(ID(), internal_port,
                                                localservice::JoinHostPort(localservice::IPText(external), external_port),
                                                protocol, platform::Clock::now() + lease - kLeaseMargin);
}

// Only the external port and protocol are taken from the mapping; the host part of its address is
// split off and not used.
platform::Error IGDService::ClosePortMapping(const igd::MappedPort& port) {
  std::string host, portText, address = port.ExternalAddress();
  if (!localservice::SplitHostPort(address, &host, &portText)) {
    return platform::Error("Error splitting host and port of '" + address + "': missing port in address");
  }
  std::string body;
  auto failure = SendAction(url_, urn_, "DeletePortMapping", DeletePortMappingArguments(portText, port.Protocol()), &body);
  // The fault is decoded only when the request failed and an answer came back. Decoding errors are
  // ignored here, so the caller still gets the original failure.
  if (SOAPFault fault; failure && !body.empty() && !DecodeSOAPFault(body, &fault)) LogFault("DeletePortMapping", url_, fault);
  return failure;
}

}  // namespace upnp
