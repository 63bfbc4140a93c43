/*
 * Run takes one connection at a time: it reads the request, logs it under the mutex, then acts on
 * the current mode and closes. Tests call in from their own thread, which is why the mode and the
 * stop flag are atomic and the log is locked. Waits for input are cut into 20 ms polls that check
 * the stop flag, so the destructor can join the thread even while a client stays connected.
 */
#pragma once
// A one-thread HTTP server on 127.0.0.1 that plays a router: it records every request's
// bytes and answers each with what the test's handler returns, or hangs, or floods.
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

// The handler runs on the server's thread, so what it captures by reference must outlive this
// object.
class LoopbackHTTP {
 public:
  enum class Mode { kAnswer, kHang, kFlood };
  using Handler = std::function<std::string(const std::string& request)>;

  explicit LoopbackHTTP(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and the port is known.
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackHTTP() {
    // Stop, join, then close: the thread uses fd_ until it has ended.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int Port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void SetMode(Mode mode) { mode_ = mode; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static std::string Response(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  bool Wait(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Run() {
    while (Wait(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request = Read(c);
      {
        // Logged before answering, so a client that has its answer finds its request in
        // Requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (mode_ == Mode::kHang) {
        char b;
        // Holds the connection open without a word until the client leaves or the server stops.
        while (Wait(c) && ::recv(c, &b, 1, 0) > 0) {
        }
      } else if (mode_ == Mode::kFlood) {
        // Without a Content-Length the body ends only when the connection closes, so the client
        // has to give up by itself.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<a>";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        std::string chunk(4096, 'x');
        while (!stop_ && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
      } else {
        std::string answer = handler_(request);
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string Read(int c) {
    std::string data;
    char buffer[4096];
    // npos means the end of the headers has not been seen yet. Once it has, this is the full size:
    // headers ending at 200 with a length of 300 need 200 + 4 + 300 = 504 bytes.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      if (!Wait(c)) break;
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      auto end = data.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
        need = end + 4 + length;
      }
    }
    return data;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};
