/*
 * Finds the computer's own addresses, classifies addresses, and joins or splits host and port
 * text. LocalIPs and OutboundIP both turn kernel socket addresses into Boost addresses through
 * FromSockaddr; the first walks the interfaces, the second reads the source address of a connected
 * UDP socket. The classification and IPText treat IPv4-mapped IPv6 addresses as IPv4. The mutable
 * shared state is the outbound host, which is copied out under its mutex before the name lookup,
 * so a slow lookup does not hold the lock.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "localservice/localservice.hpp"

namespace localservice {
namespace {

// Any stable host of the product's web site; only its route is looked at.
constexpr const char* kDefaultOutboundHost = "www.vesk.app";

std::mutex outbound_mutex;
std::string outbound_host;  // empty: the environment or the default

// Any family other than AF_INET is read as sockaddr_in6, so callers must pass only IPv4 or IPv6
// addresses; LocalIPs filters the family first.
IP FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The integer constructor of address_v4 expects host byte order, while sin_addr is in network
    // order.
    return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
  return boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
}

bool IsIPv4(const IP& ip) { return ip.is_v4() || ip.to_v6().is_v4_mapped(); }

boost::asio::ip::address_v4 AsV4(const IP& ip) {
  return ip.is_v4() ? ip.to_v4() : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
}

bool IsGlobalUnicast(const IP& ip) {
  if (IsIPv4(ip)) {
    auto v4 = AsV4(ip);
    auto bits = v4.to_uint();
    if (bits == 0xFFFFFFFFu || bits == 0) return false;
    if ((bits >> 24) == 127) return false;              // loopback
    if ((bits >> 28) == 0xE) return false;              // multicast
    if ((bits >> 16) == ((169u << 8) | 254u)) return false;  // link-local
    return true;
  }
  auto v6 = ip.to_v6();
  return !(v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local());
}

bool InPrefix(const std::array<unsigned char, 16>& bytes, const std::array<unsigned char, 16>& prefix, int bits) {
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((bytes[i / 8] & mask) != (prefix[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

std::vector<IP> LocalIPs(platform::Error* error) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    if (error) *error = platform::Error("route ip+net: " + platform::ErrnoText(errno));
    return {};
  }
  // getifaddrs gives every IPv4 address before every IPv6 one; the addresses are wanted
  // interface by interface (in index order), each interface's in the order met.
  struct Found {
    unsigned index;
    IP ip;
  };
  std::vector<Found> found;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* sa = entry->ifa_addr;
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    IP ip = FromSockaddr(sa);
    if (!IsGlobalUnicast(ip)) continue;
    // An IPv4 label such as "eth0:1" belongs to the interface before the colon.
    std::string name = entry->ifa_name ? entry->ifa_name : "";
    // Without a colon, find gives npos and substr keeps the whole name.
    name = name.substr(0, name.find(':'));
    found.push_back({::if_nametoindex(name.c_str()), ip});
  }
  ::freeifaddrs(list);
  // The sort must be stable: entries of one interface share an index and have to stay in the order
  // met.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.index < b.index; });
  std::vector<IP> v4, v6;
  for (const auto& f : found) (IsIPv4(f.ip) ? v4 : v6).push_back(f.ip);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

void SetOutboundHost(std::string host) {
  std::lock_guard lock(outbound_mutex);
  outbound_host = std::move(host);
}

std::string OutboundHost() {
  std::lock_guard lock(outbound_mutex);
  // A host set by SetOutboundHost wins over the environment; setting an empty one brings back the
  // environment variable, then the default.
  if (!outbound_host.empty()) return outbound_host;
  if (const char* env = std::getenv("OSTREL_OUTBOUND_HOST"); env != nullptr && *env != '\0') return env;
  return kDefaultOutboundHost;
}

// On failure the result is a default-constructed address, so callers should look at the error to
// tell failure from success.
IP OutboundIP(platform::Error* error) {
  std::string host = OutboundHost();
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "80", &hints, &found);
  if (rc != 0) {
    if (error) *error = platform::Error("dial udp " + host + ":80: lookup " + host + ": " + gai_strerror(rc));
    return {};
  }
  platform::Error last;
  IP local;
  bool ok = false;
  // Tries the resolved addresses in turn and stops at the first that yields a local address; an
  // earlier failure is then discarded.
  for (addrinfo* ai = found; ai != nullptr && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = platform::Error("dial udp " + host + ":80: socket: " + platform::ErrnoText(errno));
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = platform::Error("dial udp " + host + ":80: connect: " + platform::ErrnoText(errno));
    } else {
      sockaddr_storage storage{};
      socklen_t length = sizeof storage;
      // Connecting made the kernel choose a source address for the route, and getsockname reads it
      // back.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
        local = FromSockaddr(reinterpret_cast<sockaddr*>(&storage));
        ok = true;
      } else {
        last = platform::Error("getsockname: " + platform::ErrnoText(errno));
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (!ok && error) *error = last;
  return local;
}

bool IsPrivate(const IP& ip) {
  std::array<unsigned char, 16> bytes{};
  if (IsIPv4(ip)) {
    // IPv4 is laid out as ::ffff:a.b.c.d, so one 16-byte comparison serves both families.
    bytes[10] = bytes[11] = 0xFF;
    auto b4 = AsV4(ip).to_bytes();
    std::copy(b4.begin(), b4.end(), bytes.begin() + 12);
  } else {
    auto b6 = ip.to_v6().to_bytes();
    std::copy(b6.begin(), b6.end(), bytes.begin());
  }
  struct Range {
    std::array<unsigned char, 16> prefix;
    int bits;
  };
  auto v4 = [](unsigned a, unsigned b, int bits) {
    // The 96 leading bits are the mapped prefix: a /8 becomes 104 compared bits, and a plain IPv6
    // address cannot match an IPv4 range by accident.
    Range r{{}, 96 + bits};
    r.prefix[10] = r.prefix[11] = 0xFF;
    r.prefix[12] = static_cast<unsigned char>(a);
    r.prefix[13] = static_cast<unsigned char>(b);
    return r;
  };
  auto v6 = [](unsigned first, int bits) {
    Range r{{}, bits};
    r.prefix[0] = static_cast<unsigned char>(first);
    return r;
  };
  static const Range ranges[] = {
      v4(10, 0, 8),    v4(172, 16, 12), v4(192, 168, 16), v6(0xfc, 7),   v6(0xfc, 8),
      v4(0, 0, 8),     v4(127, 0, 8),   v4(169, 254, 16), v4(224, 0, 4), v4(240, 0, 4),
  };
  for (const auto& range : ranges) {
    if (InPrefix(bytes, range.prefix, range.bits)) return true;
  }
  return false;
}

std::string IPText(const IP& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return AsV4(ip).to_string();
  return ip.to_string();
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  // A colon can only mean an IPv6 host here: "::1" with 8080 becomes "[::1]:8080".
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  // The last colon separates the port, as an IPv6 host has colons of its own. ":8080" gives an
  // empty host, and the port text is not checked here. The outputs are written only on success.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    // Also refuses a bracketed host without a port: "[::1]" is cut at its last colon, leaving
    // "[:", which does not end in a bracket.
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs brackets
  }
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return true;
}

}  // namespace localservice
