#include "ipc/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace ipc {

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  enum class Kind { kService, kPath };
  Kind kind = Kind::kService;
  process::UniqueFd socket;
  process::UniqueFd wake;
  QString path;
  PeerCheck peer_check;
  std::mutex mutex;
  Delegate delegate;
  std::shared_ptr<Queue> queue;
  std::thread accept_thread;
  bool resumed = false;
  bool invalid = false;

  void Offer(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    queue->Async([self, connection] {
      Delegate delegate;
      {
        std::lock_guard lock(self->mutex);
        if (self->invalid) return;
        delegate = self->delegate;
      }
      if (!delegate || !delegate(connection)) connection->Invalidate();
    });
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        // Out of descriptors and the like: wait a moment instead of spinning.
        ::poll(nullptr, 0, 50);
        continue;
      }
      auto peer = PeerCredentialsOf(fd);
      if (!peer || (peer_check && !peer_check(*peer))) {
        ::close(fd);
        continue;
      }
      Offer(Connection::FromSocket(fd));
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mutex);
      if (invalid) return;
      invalid = true;
    }
    if (wake) {
      std::uint64_t one = 1;
      ssize_t ignored = ::write(wake.get(), &one, sizeof one);
      (void)ignored;
    }
    if (accept_thread.joinable()) accept_thread.join();
    if (kind == Kind::kPath && socket) ::unlink(path.toLocal8Bit().constData());
    socket.reset();
    // A delegate call may be running right now: once this returns, none runs any more.
    std::shared_ptr<Queue> current;
    {
      std::lock_guard lock(mutex);
      current = queue;
    }
    if (current && !current->IsCurrent()) current->Sync([] {});
  }
};

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { state_->Stop(); }

std::shared_ptr<Listener> Listener::ServiceListener(foundation::Error* error) {
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    if (error) *error = foundation::Error::Posix(errno ? errno : ENOTSOCK);
    return nullptr;
  }
  // Nothing this service starts may inherit the connection.
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  auto state = std::make_shared<State>();
  state->kind = State::Kind::kService;
  state->socket.reset(3);
  return std::make_shared<Listener>(std::move(state));
}

std::shared_ptr<Listener> Listener::ListenOnPath(const QString& path, PeerCheck peerCheck, foundation::Error* error) {
  auto fail = [&](int number) -> std::shared_ptr<Listener> {
    if (error) *error = foundation::Error::Posix(number);
    return nullptr;
  };
  QByteArray native = path.toLocal8Bit();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (native.isEmpty() || std::size_t(native.size()) >= sizeof address.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
  struct stat info {};
  if (::lstat(native.constData(), &info) == 0) {
    // Only a socket left behind by an earlier listener is replaced.
    if (!S_ISSOCK(info.st_mode)) return fail(EEXIST);
    ::unlink(native.constData());
  }
  auto state = std::make_shared<State>();
  state->kind = State::Kind::kPath;
  state->path = path;
  state->peer_check = std::move(peerCheck);
  state->socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->socket) return fail(errno);
  if (::bind(state->socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(errno);
  if (::listen(state->socket.get(), 64) != 0) {
    int number = errno;
    ::unlink(native.constData());
    return fail(number);
  }
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return std::make_shared<Listener>(std::move(state));
}

void Listener::SetQueue(std::shared_ptr<Queue> queue) {
  std::lock_guard lock(state_->mutex);
  state_->queue = std::move(queue);
}

void Listener::SetDelegate(Delegate delegate) {
  std::lock_guard lock(state_->mutex);
  state_->delegate = std::move(delegate);
}

void Listener::Resume() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->resumed || state_->invalid) return;
    state_->resumed = true;
    if (!state_->queue) state_->queue = Queue::Serial("ipc listener");
  }
  if (state_->kind == State::Kind::kService) {
    state_->Offer(Connection::FromSocket(state_->socket.release()));
  } else {
    auto state = state_;
    state_->accept_thread = std::thread([state] { state->AcceptLoop(); });
  }
}

void Listener::Invalidate() { state_->Stop(); }

}  // namespace ipc
