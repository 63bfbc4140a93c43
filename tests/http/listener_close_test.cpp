// Closing a listener frees its port for the next listen, even while the I/O thread that owns
// the listener is busy with a request: a site that restarts on the same port must get it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../loopback_connect.hpp"
#include "localservice/localservice.hpp"
#include "platform/http/server.hpp"

namespace {

using namespace std::chrono_literals;

// Sends one request and leaves the connection open; the answer is not awaited.
int SendRequest(int port) {
  int s = ConnectLoopback(port);
  if (s < 0) return -1;
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (::send(s, request.data(), request.size(), 0) < 0) return -1;
  return s;
}

TEST(HttpListener, ClosingFreesThePortForTheNextListenWhileItsThreadIsBusy) {
  // One I/O thread: the listener's acceptor and the request's handler share it.
  platform::http::SetIOThreads(1);
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false;
  platform::http::Server server([&](platform::http::ResponseWriter& w, platform::http::Request&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    w.WriteHeader(204);
  });
  auto listened = localservice::TCPListen("localhost:0");
  ASSERT_FALSE(listened.error) << listened.error.text();
  const int port = listened.port;
  auto listener = platform::http::Listener::Make(std::move(listened.listener));
  std::thread serving([&] { server.Serve(listener); });

  const int client = SendRequest(port);
  ASSERT_GE(client, 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return entered; })) << "the request never reached the handler";
  }
  // The thread stays busy a while after the close is asked for, as on a crowded machine.
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  });
  listener->Close();
  auto again = localservice::TCPListen(localservice::JoinHostPort("localhost", port));
  EXPECT_FALSE(again.error) << "the port was still taken after Close returned: " << again.error.text();

  releaser.join();
  serving.join();
  ::close(client);
  EXPECT_FALSE(server.Shutdown(5s));
}

}  // namespace
