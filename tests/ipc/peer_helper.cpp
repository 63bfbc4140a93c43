// The other end of the listener tests, as a program of its own, so that it can run as
// another user (setpriv) or under a socket activator.
//   client PATH     calls "ping:withReply:" on PATH; exit status 0 when answered
//   serve PATH      listens on PATH (mode 0666) and answers pings until standard input ends
//   activated       the same on the socket the activator passed
// A serving mode prints "ready" once it listens.
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "ipc/connection.hpp"
#include "ipc/listener.hpp"

namespace {

int Serve(const std::shared_ptr<ipc::Listener>& listener, const foundation::Error& error) {
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", qPrintable(error.text()));
    return 1;
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<ipc::Connection>> connections;
  listener->SetDelegate([&](const std::shared_ptr<ipc::Connection>& connection) {
    connection->Export("ping:withReply:", [](ipc::Message&, ipc::Reply reply) {
      reply.Send(ipc::Message(QCborArray{qint64(::getpid())}));
    });
    connection->Resume();
    std::lock_guard lock(mutex);
    connections.push_back(connection);
    return true;
  });
  listener->Resume();
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  listener->Invalidate();
  std::lock_guard lock(mutex);
  for (auto& connection : connections) connection->Invalidate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "client") == 0) {
    auto connection = ipc::Connection::ToPath(QString::fromLocal8Bit(argv[2]));
    connection->Resume();
    foundation::Error error = connection->SendSync("ping:withReply:", ipc::Message());
    connection->Invalidate();
    if (error) std::fprintf(stderr, "ping: %s\n", qPrintable(error.text()));
    return error ? 1 : 0;
  }
  foundation::Error error;
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
    return Serve(ipc::Listener::ListenOnPath(QString::fromLocal8Bit(argv[2]), 0666, {}, &error), error);
  }
  if (argc == 2 && std::strcmp(argv[1], "activated") == 0) {
    return Serve(ipc::Listener::SocketActivated({}, &error), error);
  }
  std::fprintf(stderr, "usage: ipc-test-peer client PATH | serve PATH | activated\n");
  return 2;
}
