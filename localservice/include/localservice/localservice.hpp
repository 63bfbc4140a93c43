#pragma once
// Local network helpers: keep-alive TCP listeners, the computer's global-unicast addresses,
// the preferred outbound address, and the test for addresses the internet cannot reach.
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace localservice {

using IP = boost::asio::ip::address;

// A listening TCP socket whose accepted connections use TCP keep-alive (180 s period).
// Owns the descriptor; servers that accept asynchronously take the descriptor and call
// EnableKeepAlive on every connection they accept.
class tcpKeepAliveListener {
 public:
  explicit tcpKeepAliveListener(int fd);
  ~tcpKeepAliveListener();
  tcpKeepAliveListener(const tcpKeepAliveListener&) = delete;
  tcpKeepAliveListener& operator=(const tcpKeepAliveListener&) = delete;

  // Blocks for the next connection; the error is the platform's, unchanged.
  int Accept(platform::Error* error = nullptr);
  // Wakes a blocked Accept and closes the socket. Safe to call more than once.
  void Close();
  // The bound address, "host:port" ("[::]:8080" for every interface).
  std::string Addr() const;
  int Port() const;
  int NativeHandle() const { return fd_; }
  // Hands the descriptor over; the listener no longer closes it.
  int Release();

  static void EnableKeepAlive(int fd);

 private:
  int fd_;
};

struct ListenResult {
  int port = 0;
  std::unique_ptr<tcpKeepAliveListener> listener;
  platform::Error error;
};

// Listens on "host:port". An empty host listens on every interface (IPv6 and IPv4);
// "localhost" on the loopback address; port 0 takes a free port.
ListenResult TCPListen(std::string_view address);

// Global-unicast addresses of every interface, IPv4 first, each in the order met.
std::vector<IP> LocalIPs(platform::Error* error = nullptr);

// The local address the computer uses towards the internet. Nothing is sent: a UDP
// connect only picks the route. The target host is a setting (see SetOutboundHost).
IP OutboundIP(platform::Error* error = nullptr);

// The host that OutboundIP routes towards. The environment variable
// OSTREL_OUTBOUND_HOST overrides the default; tests set a literal address.
void SetOutboundHost(std::string host);
std::string OutboundHost();

// True for addresses that cannot be reached from the internet.
bool IsPrivate(const IP& ip);

// The usual text form of an address; IPv4-mapped IPv6 addresses print as IPv4.
std::string IPText(const IP& ip);

// "host:port", with an IPv6 host in square brackets.
std::string JoinHostPort(std::string_view host, int port);
// Splits "host:port" or "[v6]:port". False when the text has no port.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

}  // namespace localservice
