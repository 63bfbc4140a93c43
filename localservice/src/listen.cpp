/*
 * Opens TCP listening sockets from "host:port" text and wraps them in an owning object. TCPListen
 * splits the text, checks the port, then tries candidate addresses until one socket binds and
 * listens; the outcome is either a listener with its port or an error. Afterwards Accept hands out
 * connections with keep-alive requested, or Release passes the descriptor to a server that accepts
 * by itself. A descriptor of -1 marks a listener that owns nothing.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "localservice/localservice.hpp"

namespace localservice {
namespace {

// Used both as the idle time before the first probe and as the gap between probes.
constexpr int kKeepAlivePeriodSeconds = 180;

platform::Error ErrnoError(const std::string& op, const std::string& address, int code) {
  return platform::Error("listen tcp " + address + ": " + op + ": " + platform::ErrnoText(code));
}

// A port is decimal digits up to 65535; an empty port means 0 (any free port).
bool ParsePort(const std::string& text, int* port) {
  if (text.empty()) {
    *port = 0;
    return true;
  }
  // Five digits at most keep the value at 99999 or below, so the sum cannot overflow; 70000 gets
  // through here and is refused by the range check below.
  if (text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

}  // namespace

tcpKeepAliveListener::tcpKeepAliveListener(int fd) : fd_(fd) {}

tcpKeepAliveListener::~tcpKeepAliveListener() {
  // After Release the descriptor is -1 and belongs to someone else, so it must not be closed here.
  if (fd_ >= 0) ::close(fd_);
}

// The returned descriptor belongs to the caller, who must close it; -1 means failure.
int tcpKeepAliveListener::Accept(platform::Error* error) {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      EnableKeepAlive(fd);
      return fd;
    }
    // A signal, or a client that gave up before being accepted, says nothing about the listening
    // socket, so neither ends the wait.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (error) *error = platform::Error("accept: " + platform::ErrnoText(errno));
    return -1;
  }
}

void tcpKeepAliveListener::Close() {
  // The descriptor stays open and fd_ unchanged, so its number cannot be reused while another
  // thread is still inside Accept.
  if (fd_ < 0) return;
  // shutdown wakes a thread blocked in accept; the descriptor closes with the object.
  ::shutdown(fd_, SHUT_RDWR);
}

int tcpKeepAliveListener::Release() {
  int fd = fd_;
  // From here on Close and the destructor do nothing, Addr returns empty text and Port returns 0.
  fd_ = -1;
  return fd;
}

void tcpKeepAliveListener::EnableKeepAlive(int fd) {
  int on = 1;
  int period = kKeepAlivePeriodSeconds;
  // Failures are ignored: a connection without keep-alive still works.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

std::string tcpKeepAliveListener::Addr() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  // The numeric flags avoid a reverse name lookup, which could block or return a name instead of
  // the address.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return JoinHostPort(host, std::atoi(port));
}

// Asks the socket itself, so it gives the real port even when port 0 was requested; 0 means the
// query failed.
int tcpKeepAliveListener::Port() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

ListenResult TCPListen(std::string_view address) {
  ListenResult result;
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    result.error = platform::Error("listen tcp " + std::string(address) + ": address " + std::string(address) +
                                   ": missing port in address");
    return result;
  }
  std::string address_text(address);
  int port_number = 0;
  if (!ParsePort(port, &port_number)) {
    result.error = platform::Error("listen tcp " + address_text + ": address " + port + ": invalid port");
    return result;
  }

  int fd = -1;
  int last_errno = 0;
  std::string last_op;
  // Returns a listening descriptor or -1. A failure leaves its errno and step in last_errno and
  // last_op, which decide on the fallback and feed the final error message.
  auto try_bind = [&](int family, const sockaddr* sa, socklen_t length, bool dual_stack) {
    int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      last_errno = errno, last_op = "socket";
      return -1;
    }
    // Address reuse lets a restarted server bind while old connections on the port are still in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
      // Set explicitly either way because the system default is configurable.
      int v6only = dual_stack ? 0 : 1;
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(s, sa, length) != 0) {
      // Saved before close, which may overwrite errno.
      last_errno = errno, last_op = "bind";
      ::close(s);
      return -1;
    }
    if (::listen(s, SOMAXCONN) != 0) {
      last_errno = errno, last_op = "listen";
      ::close(s);
      return -1;
    }
    return s;
  };
  // The unspecified or loopback address of one family, IPv6 first or IPv4 only as asked.
  auto try_fixed = [&](bool loopback) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(port_number));
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    any4.sin_port = htons(static_cast<uint16_t>(port_number));
    // Only an absent address family justifies the other one. A port in use (EADDRINUSE) is
    // reported instead of quietly listening on the other family.
    auto missing = [&] { return last_errno == EAFNOSUPPORT || last_errno == EADDRNOTAVAIL; };
    if (loopback) {
      // "localhost" is 127.0.0.1, as it always is here; ::1 only where IPv4 is missing.
      fd = try_bind(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
      if (fd < 0 && missing()) fd = try_bind(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, false);
    } else {
      // Every interface: one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
      fd = try_bind(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
      if (fd < 0 && missing()) fd = try_bind(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
  };

  if (host.empty()) {
    try_fixed(false);
  } else if (strcasecmp(host.c_str(), "localhost") == 0) {
    // No name lookup for the loopback name: it must never depend on resolver settings.
    try_fixed(true);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port_number).c_str(), &hints, &found);
    if (rc != 0) {
      result.error = platform::Error("listen tcp " + address_text + ": lookup " + host + ": " + gai_strerror(rc));
      return result;
    }
    // Prefer IPv4 for a name with both.
    for (int pass = 0; pass < 2 && fd < 0; ++pass) {
      for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        // The first pass takes only IPv4 entries and the second the rest, each in resolver order,
        // and both stop once a socket is listening.
        if ((pass == 0) != (ai->ai_family == AF_INET)) continue;
        fd = try_bind(ai->ai_family, ai->ai_addr, ai->ai_addrlen, false);
      }
    }
    ::freeaddrinfo(found);
  }
  if (fd < 0) {
    // When several addresses were tried, only the last failure is reported.
    result.error = ErrnoError(last_op, address_text, last_errno);
    return result;
  }
  result.listener = std::make_unique<tcpKeepAliveListener>(fd);
  // Read back from the socket so that a request for port 0 reports the port the system picked.
  result.port = result.listener->Port();
  return result;
}

}  // namespace localservice
