#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "localservice/localservice.hpp"
#include "pmp/gateway.hpp"
#include "pmp/pmp.hpp"

namespace pmp {
namespace {

constexpr auto kDefaultSearch = std::chrono::seconds(20);
// A gateway on the local network answers in milliseconds. Later calls of a found device wait
// at most this long (four sends), so a gateway that stops answering holds the port-mapping
// service for seconds, not for the search's 20 seconds on each of its attempts.
constexpr auto kCallTimeout = std::chrono::seconds(4);

platform::Duration SearchTimeout(const platform::Context& ctx, platform::Duration otherwise) {
  auto deadline = ctx.Deadline();
  return deadline ? *deadline - platform::Clock::now() : otherwise;
}

// This computer's address towards the gateway: a connected UDP socket picks it, nothing is sent.
platform::Error LocalAddressTowards(const igd::IP& gateway, std::uint16_t port, igd::IP* local) {
  std::string hostPort = localservice::JoinHostPort(localservice::IPText(gateway), port);
  if (!gateway.is_v4()) return platform::Error("Connection to gateway '" + hostPort + "' failed: not an IPv4 address");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Error("Connection to gateway '" + hostPort + "' failed: " + platform::ErrnoText(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(gateway.to_v4().to_uint());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    int e = errno;
    ::close(fd);
    return platform::Error("Connection to gateway '" + hostPort + "' failed: " + platform::ErrnoText(e));
  }
  sockaddr_in me{};
  socklen_t len = sizeof me;
  int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  int e = errno;
  ::close(fd);
  if (rc != 0) return platform::Error("Failed looking up local IP address: " + platform::ErrnoText(e));
  *local = boost::asio::ip::address_v4(ntohl(me.sin_addr.s_addr));
  if (local->is_unspecified()) return platform::Error("Gateway connection returned nil local IP address");
  return {};
}

}  // namespace

platform::Error DiscoverGateway(const platform::Context& ctx, const igd::IP& gateway, std::uint16_t port,
                                const igd::DeviceSink& sink) {
  platform::Duration timeout = SearchTimeout(ctx, kDefaultSearch);
  Client client(gateway, timeout, port);
  ExternalAddressResponse external;
  bool timedOut = false;
  if (client.GetExternalAddress(&external, &timedOut)) {
    if (timedOut) return platform::Error("Timeout while getting external address");
    return {};
  }
  igd::IP local;
  if (auto error = LocalAddressTowards(gateway, port, &local)) return error;
  sink(std::make_shared<pmpDevice>(local, gateway, Client(gateway, std::min<platform::Duration>(timeout, kCallTimeout), port)));
  return {};
}

platform::Error Discover(const platform::Context& ctx, const igd::DeviceSink& sink) {
  igd::IP gateway;
  if (auto error = DefaultGateway(&gateway)) return platform::Error("Failed to discover gateway: " + error.text());
  if (gateway.is_unspecified()) return platform::Error("No gateway found");
  return DiscoverGateway(ctx, gateway, kGatewayPort, sink);
}

void RegisterSource() { igd::Register("NAT-PMP", Discover); }

}  // namespace pmp
