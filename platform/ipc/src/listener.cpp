/*
 * Obtains a Unix stream socket in one of three ways and offers the resulting connections to a
 * delegate on a queue. The factories fill a shared State; Resume then either wraps the one
 * inherited connection or starts a thread that polls, accepts, checks the peer and counts
 * connections against the limits. Each accepted connection carries a lease that gives its place
 * back. Stop, reached from Invalidate and the destructor, wakes and joins that thread, closes the
 * socket and waits for the queue. Limits must be set before Resume, which acts only once.
 */
#include "ipc/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ipc {

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  // kActivated: a socket of the service manager, whose file is not ours to remove.
  enum class Kind { kService, kPath, kActivated };
  Kind kind = Kind::kService;
  process::UniqueFd socket;
  // An eventfd that ends the accept loop's poll. It stays unset for kService, which has no accept
  // thread.
  process::UniqueFd wake;
  QString path;
  // Runs on the accept thread. Stop joins that thread, so the check must not invalidate its own
  // listener.
  PeerCheck peer_check;
  std::mutex mutex;
  Delegate delegate;
  std::shared_ptr<Queue> queue;
  std::thread accept_thread;
  bool resumed = false;
  bool invalid = false;
  Limits limits;
  // Counts the accepted connections still open, in all and per user id: each holds a lease
  // that counts down.
  struct OpenCounts {
    std::mutex mutex;
    std::size_t total = 0;
    std::map<uid_t, std::size_t> per_user;
  };
  // Shared rather than a plain member because leases may outlive the listener and still count down
  // here.
  std::shared_ptr<OpenCounts> open_connections = std::make_shared<OpenCounts>();

  // The queued item holds the state, so the item stays valid even if the Listener is destroyed
  // before it runs.
  void Offer(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    queue->Async([self, connection] {
      Delegate delegate;
      {
        std::lock_guard lock(self->mutex);
        if (self->invalid) return;
        // The delegate is copied and then called without the lock, so it may itself call
        // SetDelegate or Invalidate, which take the same mutex.
        delegate = self->delegate;
      }
      // A connection that no delegate accepts is ended here: either none is set, or it returned
      // false.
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
      // Tested before the socket, so a stop wins over clients still waiting. Nothing reads the
      // eventfd, so it stays readable once written.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These concern one attempt only, such as a client that left between poll and accept, so
        // the loop goes straight back to poll.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        // Out of descriptors and the like: wait a moment instead of spinning.
        ::poll(nullptr, 0, 50);
        continue;
      }
      // Without readable credentials there is no user id to check or count, so the connection is
      // refused.
      auto peer = PeerCredentialsOf(fd);
      if (!peer || (peer_check && !peer_check(*peer))) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard hold(open_connections->mutex);
        std::size_t& mine = open_connections->per_user[peer->uid];
        // A limit of 0 means no limit. With a per-user limit of 2, a user's third connection finds
        // mine == 2 and is closed.
        if ((limits.maximumConnections != 0 && open_connections->total >= limits.maximumConnections) ||
            (limits.maximumConnectionsPerUser != 0 && mine >= limits.maximumConnectionsPerUser)) {
          // The lookup above created an entry for a user with no open connection. Removing it
          // keeps the map to users who have one; `mine` dangles afterwards and must not be used.
          if (mine == 0) open_connections->per_user.erase(peer->uid);
          ::close(fd);
          continue;
        }
        ++open_connections->total;
        ++mine;
      }
      // A shared_ptr runs its deleter even for a null pointer, so this one serves purely as a
      // counter. When the last copy goes, the user's place is given back, and the entry is erased
      // at zero.
      std::shared_ptr<void> lease(nullptr, [counts = open_connections, uid = peer->uid](void*) {
        std::lock_guard hold(counts->mutex);
        --counts->total;
        if (--counts->per_user[uid] == 0) counts->per_user.erase(uid);
      });
      Offer(Connection::FromSocket(fd, limits.maximumMessageSize, std::move(lease)));
    }
  }

  // Only the first call does the work; later ones, such as the destructor's after Invalidate,
  // return at once.
  void Stop() {
    {
      std::lock_guard lock(mutex);
      if (invalid) return;
      // Set before anything is torn down, so offers already queued see it and skip the delegate.
      invalid = true;
    }
    if (wake) {
      std::uint64_t one = 1;
      ssize_t ignored = ::write(wake.get(), &one, sizeof one);
      (void)ignored;
    }
    // The thread must be gone before the socket closes, because it still polls and accepts on that
    // descriptor number, which could otherwise be reused for something else.
    if (accept_thread.joinable()) accept_thread.join();
    if (kind == Kind::kPath && socket) ::unlink(path.toLocal8Bit().constData());
    socket.reset();
    // A delegate call may be running right now: once this returns, none runs any more.
    std::shared_ptr<Queue> current;
    {
      std::lock_guard lock(mutex);
      // Copied out so that the wait below happens without the lock: queued offers need this mutex,
      // and waiting with it held would deadlock.
      current = queue;
    }
    // An empty item on a serial queue runs after all the earlier ones, so its end means they have
    // ended too. On the queue itself the wait is skipped, as when the delegate invalidates the
    // listener.
    if (current && !current->IsCurrent()) current->Sync([] {});
  }
};

namespace {

// Gives the socket file at `path` its mode without following a link: a file swapped in
// between bind and here (in a folder others may write) is refused, never changed. 0 or an
// errno value.
int SetSocketFileMode(const char* path, mode_t mode) {
  process::UniqueFd file(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return errno;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return errno;
  if (!S_ISSOCK(info.st_mode)) return EEXIST;
  // A descriptor opened with O_PATH takes no fchmod; its /proc entry names exactly that file.
  std::string through = "/proc/self/fd/" + std::to_string(file.get());
  // The mask keeps the permission bits and drops a file type: 0140600 becomes 0600.
  return ::chmod(through.c_str(), mode & 07777) == 0 ? 0 : errno;
}

}  // namespace

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { state_->Stop(); }

std::shared_ptr<Listener> Listener::ServiceListener(foundation::Error* error) {
  int type = 0;
  socklen_t size = sizeof type;
  // The service expects its connection as descriptor 3; anything but a stream socket there is an
  // error.
  if (::getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    if (error) *error = foundation::Error::Posix(errno ? errno : ENOTSOCK);
    return nullptr;
  }
  // Nothing this service starts may inherit the connection.
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  auto state = std::make_shared<State>();
  state->kind = State::Kind::kService;
  // The state owns descriptor 3 until Resume hands it to the Connection.
  state->socket.reset(3);
  return std::make_shared<Listener>(std::move(state));
}

std::shared_ptr<Listener> Listener::ListenOnPath(const QString& path, PeerCheck peerCheck, foundation::Error* error) {
  // mode_t(-1) stands for "leave the mode that bind gave the file".
  return ListenOnPath(path, mode_t(-1), std::move(peerCheck), error);
}

std::shared_ptr<Listener> Listener::ListenOnPath(const QString& path, mode_t mode, PeerCheck peerCheck,
                                                 foundation::Error* error) {
  auto fail = [&](int number) -> std::shared_ptr<Listener> {
    if (error) *error = foundation::Error::Posix(number);
    return nullptr;
  };
  QByteArray native = path.toLocal8Bit();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must leave room for its closing zero, which the zeroed address supplies: with Linux's
  // 108-byte sun_path, 107 bytes is the longest. An empty name is refused too, since Linux would
  // read it as an abstract address.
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
  // If bind fails, no file was made here, so nothing is removed; the later failures unlink the one
  // it made.
  if (::bind(state->socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(errno);
  // Nobody can connect before listen, so no client ever sees the file's first mode.
  if (mode != mode_t(-1)) {
    if (int number = SetSocketFileMode(native.constData(), mode)) {
      ::unlink(native.constData());
      return fail(number);
    }
  }
  if (::listen(state->socket.get(), 64) != 0) {
    // Saved first, because unlink may overwrite errno.
    int number = errno;
    ::unlink(native.constData());
    return fail(number);
  }
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return std::make_shared<Listener>(std::move(state));
}

std::shared_ptr<Listener> Listener::SocketActivated(PeerCheck peerCheck, foundation::Error* error) {
  auto fail = [&](int number) -> std::shared_ptr<Listener> {
    if (error) *error = foundation::Error::Posix(number);
    return nullptr;
  };
  constexpr int kFirstDescriptor = 3;
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* count_text = std::getenv("LISTEN_FDS");
  // LISTEN_PID must name this very process, so variables merely inherited from a parent do not
  // count. They are unset either way: children started later do not see them, and a second call
  // fails with ENOTSOCK.
  bool ours = pid_text && count_text && std::strtoll(pid_text, nullptr, 10) == ::getpid() &&
              std::strtoll(count_text, nullptr, 10) >= 1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!ours) return fail(ENOTSOCK);
  int type = 0, listening = 0, family = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(kFirstDescriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return fail(errno);
  // getsockopt writes the size back, so it is set again before each call.
  size = sizeof listening;
  if (::getsockopt(kFirstDescriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return fail(errno);
  size = sizeof family;
  if (::getsockopt(kFirstDescriptor, SOL_SOCKET, SO_DOMAIN, &family, &size) != 0) return fail(errno);
  if (type != SOCK_STREAM || !listening || family != AF_UNIX) return fail(ENOTSOCK);
  ::fcntl(kFirstDescriptor, F_SETFD, FD_CLOEXEC);
  ::fcntl(kFirstDescriptor, F_SETFL, ::fcntl(kFirstDescriptor, F_GETFL) | O_NONBLOCK);
  auto state = std::make_shared<State>();
  state->kind = State::Kind::kActivated;
  state->peer_check = std::move(peerCheck);
  state->socket.reset(kFirstDescriptor);
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return std::make_shared<Listener>(std::move(state));
}

void Listener::SetLimits(Limits limits) {
  std::lock_guard lock(state_->mutex);
  // The accept loop reads the limits without the lock, so they are frozen once it may be running.
  if (!state_->resumed) state_->limits = limits;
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
    // Offer needs a queue, so a private serial one is made when the caller set none.
    if (!state_->queue) state_->queue = Queue::Serial("ipc listener");
  }
  if (state_->kind == State::Kind::kService) {
    // Ownership passes to the Connection, which leaves Stop no socket to close. The limits and the
    // peer check do not apply on this path.
    state_->Offer(Connection::FromSocket(state_->socket.release()));
  } else {
    auto state = state_;
    state_->accept_thread = std::thread([state] { state->AcceptLoop(); });
  }
}

void Listener::Invalidate() { state_->Stop(); }

}  // namespace ipc
