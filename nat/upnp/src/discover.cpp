/*
 * Finds UPnP gateways on the local network. Discover runs one SearchTask per multicast interface
 * and search target; each sends a single SSDP query from its own socket and collects answers until
 * the deadline or cancellation. ServicesFromAnswer parses an answer, downloads the description it
 * points to, learns this computer's address towards the router and builds the services, which
 * SearchTask passes to the caller's sink. Errors in one search or answer are dropped, so Discover
 * reports only a failed interface listing. Discover must not return while a task runs, because the
 * tasks use its local variables.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "igd/igd.hpp"
#include "localservice/localservice.hpp"
#include "platform/tasks.hpp"
#include "upnp/description.hpp"
#include "upnp/http.hpp"
#include "upnp/igd_service.hpp"
#include "upnp/ssdp.hpp"
#include "upnp/upnp.hpp"
#include "upnp/url.hpp"

namespace upnp {
namespace {

constexpr auto kDefaultSearch = std::chrono::seconds(20);
constexpr auto kLocalAddressTimeout = std::chrono::seconds(1);
constexpr std::size_t kDatagramSize = 65536;

// Owns one descriptor and closes it on every way out of a function. Copying is deleted because two
// owners would close the same number twice. The negative result of a failed socket call may be
// held and is not closed.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Truncates to whole milliseconds, so a deadline that has passed or is under 1 ms away gives 0.
// The upper clamp, 1073741824 ms or about 12 days, keeps the result within the int that poll
// takes.
int RemainingMilliseconds(platform::TimePoint deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
}

// Negative once the context's deadline has passed: SearchRequest then sends MX 0 and
// RemainingMilliseconds gives 0. Without a deadline, each call yields a full 20 s counted from
// that call.
platform::Duration SearchTimeout(const platform::Context& ctx) {
  auto deadline = ctx.Deadline();
  return deadline ? *deadline - platform::Clock::now() : platform::Duration(kDefaultSearch);
}

// One TCP connection attempt to `to`, within the local-address time-out; the local end's
// address on success.
platform::Error ConnectFrom(const addrinfo& to, const std::string& target, igd::IP* ip) {
  FD fd(::socket(to.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return platform::Error("dial tcp: " + platform::ErrnoText(errno));
  // The socket is non-blocking, so a connect under way reports EINPROGRESS and the poll below
  // bounds the wait to one second.
  if (::connect(fd.get(), to.ai_addr, to.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return platform::Error("dial tcp " + target + ": " + platform::ErrnoText(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kLocalAddressTimeout).count());
    if (::poll(&p, 1, ms) <= 0) return platform::Error("dial tcp " + target + ": i/o timeout");
    // Poll wakes for a refused connection as well as for an established one; only SO_ERROR tells
    // them apart.
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) return platform::Error("dial tcp " + target + ": " + platform::ErrnoText(soError));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // The socket was never bound, so the kernel chose its source address for the route to this peer;
  // that is the address wanted here.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return platform::Error("local address: " + platform::ErrnoText(errno));
  }
  if (local.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&local);
    *ip = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
    *ip = boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
  }
  return {};
}

// This computer's address on a TCP connection to the router, opened and closed again. The
// host may be a name (routers often put one in LOCATION): each of its addresses is tried.
platform::Error LocalAddressTowards(const std::string& host, int port, igd::IP* ip) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  std::string target = localservice::JoinHostPort(host, port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return platform::Error("dial tcp " + target + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  platform::Error error;
  // The first address that connects wins. If none does, the caller gets the error of the last
  // attempt.
  for (addrinfo* to = found; to != nullptr; to = to->ai_next) {
    error = ConnectFrom(*to, target, ip);
    if (!error) return {};
  }
  return error;
}

// Interfaces that are up and can send multicast, by name, each once.
platform::Error MulticastInterfaces(std::vector<std::string>* names) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return platform::Error(platform::ErrnoText(errno));
  std::set<std::string> seen;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_MULTICAST) == 0) continue;
    // The list has an entry per address, so an interface with an IPv4 and an IPv6 address turns up
    // more than once; only the first insert succeeds and adds the name.
    if (seen.insert(it->ifa_name).second) names->push_back(it->ifa_name);
  }
  ::freeifaddrs(list);
  return {};
}

void SearchTask(const platform::Context& ctx, const std::string& interface, const std::string& target,
                const igd::DeviceSink& sink) {
  platform::Duration timeout = SearchTimeout(ctx);
  std::string request = SearchRequest(target, timeout);
  FD fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, so concurrent searches don't collide and each
  // receives the answers sent back to its own query.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return;
  ip_mreqn group{};
  ::inet_pton(AF_INET, kSSDPAddress, &group.imr_multiaddr);
  group.imr_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
  // Index 0 means the name no longer exists. Passed on, it would leave the choice of interface to
  // the kernel.
  if (group.imr_ifindex == 0) return;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) return;
  // Membership governs what is received; this option makes the query leave through the same
  // interface instead of the default multicast route.
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group) != 0) return;
  // The time-out is taken again here, so without a context deadline the 20 s start after the
  // socket is set up.
  platform::TimePoint deadline = platform::Clock::now() + SearchTimeout(ctx);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSSDPPort);
  ::inet_pton(AF_INET, kSSDPAddress, &to.sin_addr);
  if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return;
  for (;;) {
    // Wakes at least every 100 ms so a cancelled search ends soon.
    int ms = std::min(RemainingMilliseconds(deadline), 100);
    if (ms <= 0 || ctx.Done()) return;
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, ms);
    if (ready < 0 && errno != EINTR) return;
    // Zero means the slice passed quietly, negative that a signal interrupted it; both go back to
    // the deadline and cancellation checks.
    if (ready <= 0) continue;
    // Larger than any UDP payload over IPv4, so an answer is not cut off.
    std::vector<char> buffer(kDatagramSize);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    std::string sender = localservice::IPText(boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)));
    std::vector<std::shared_ptr<IGDService>> services;
    // Handled inside the receive loop: later answers wait in the socket's queue meanwhile. One
    // that fails is skipped and the search goes on.
    if (ServicesFromAnswer(std::string_view(buffer.data(), static_cast<std::size_t>(n)), target, deadline, &services,
                           sender)) {
      continue;
    }
    for (auto& service : services) sink(service);
  }
}

}  // namespace

// The checks run from cheap to costly: an answer for another target or without a LOCATION is
// rejected before any connection is made. The list is cleared first, so these early failures leave
// it empty.
platform::Error ServicesFromAnswer(std::string_view datagram, const std::string& target, platform::TimePoint deadline,
                                   std::vector<std::shared_ptr<IGDService>>* services, const std::string& sender) {
  services->clear();
  SSDPAnswer answer;
  if (auto error = ParseSSDPAnswer(datagram, target, &answer)) return error;
  Limits limits = CurrentLimits();
  platform::Duration left = deadline - platform::Clock::now();
  if (left <= platform::Duration::zero()) return platform::Error("search time-out reached");
  HTTPResponse response;
  // The download gets the shorter of the remaining search time and the general limit: with 3 s
  // left and a longer limit, it gets 3 s.
  if (auto error = HTTPGet(answer.location, std::min(left, limits.totalTimeout), limits.descriptionCap, &response)) {
    return error;
  }
  if (response.status >= 400) return platform::Error("bad status code:" + response.statusText);
  DescriptionRoot root;
  if (auto error = DecodeDescription(response.body, &root)) return error;
  std::string host;
  int port = 0;
  if (auto error = URLHostPort(answer.location, &host, &port)) return error;
  igd::IP localIP;
  if (auto error = LocalAddressTowards(host, port, &localIP)) return error;
  if (auto error = BuildServices(answer.uuid, localIP, answer.location, root.Device, services)) return error;
  // The origin is the address the datagram came from; LOCATION's host stands in when the caller
  // passes no sender.
  for (auto& service : *services) service->SetOrigin(sender.empty() ? host : sender);
  return {};
}

platform::Error Discover(const platform::Context& ctx, const igd::DeviceSink& sink) {
  std::vector<std::string> interfaces;
  if (auto error = MulticastInterfaces(&interfaces)) return platform::Error("Error listing network interfaces: " + error.text());
  std::mutex lock;
  std::condition_variable done;
  std::size_t running = 0;
  for (const auto& interface : interfaces) {
    for (const char* target : {kIGDv1, kIGDv2}) {
      {
        std::lock_guard guard(lock);
        // Counted before the task starts; a quick task could otherwise decrement the unsigned
        // counter below zero.
        ++running;
      }
      // The interface and target are copied because the loop variables change; the rest is
      // captured by reference, which holds only because of the wait below.
      platform::Go([&, interface, target = std::string(target)] {
        SearchTask(ctx, interface, target, sink);
        std::lock_guard guard(lock);
        // Notifying under the lock keeps Discover from waking and destroying the condition
        // variable while it is still in use.
        if (--running == 0) done.notify_all();
      });
    }
  }
  std::unique_lock guard(lock);
  // With no usable interface the count is still 0 and this returns at once.
  done.wait(guard, [&] { return running == 0; });
  return {};
}

void RegisterSource() { igd::Register("UPnP", Discover); }

}  // namespace upnp
