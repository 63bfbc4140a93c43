/*
 * Binds a UDP socket and serves it from a thread of its own, which records each request and then
 * sends back whatever the handler returns. The test's thread reads the port and a copy of the
 * requests meanwhile, with the mutex guarding the list.
 */
#pragma once
// A NAT-PMP gateway played on 127.0.0.1: records every request and answers through the
// test's function (which may return nothing, one packet, or many).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackGateway {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& request, int count)>;

  explicit LoopbackGateway(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left 0 so that the system picks a free one; this reads back which.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Run uses the socket at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackGateway() {
    stop_ = true;
    // The thread must end before the socket closes, or it would poll a closed descriptor.
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t Port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits 20 ms at most, so that stop_ is noticed without traffic.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string request(buffer, static_cast<std::size_t>(n));
      int count;
      {
        // Recorded before answering, so a client that has its answer finds its request in the
        // list. The handler runs outside the lock.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        count = static_cast<int>(requests_.size());
      }
      for (const auto& answer : handler_(request, count)) {
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Answer packets, built by hand so the tests do not lean on the code under test.
inline std::string Bytes(std::initializer_list<int> values) {
  // Values are int so that 128 and above can be listed without narrowing; each keeps its low eight
  // bits.
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}
