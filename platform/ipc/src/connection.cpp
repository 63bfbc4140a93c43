/*
 * Carries calls and replies between two processes over a Unix stream socket. `Connection` is a
 * thin front for a shared `ConnectionCore`, which connects on the first send, numbers the calls
 * that want a reply and matches each reply to its call. The transport's thread reports incoming
 * frames and closings to the core, which only sorts them and hands the handlers to a serial queue;
 * one mutex guards the state that both sides share. Handlers, paths and queue are meant to be set
 * up before `Resume`, since a send before it fails. `Reply` carries an answer back over the
 * transport its call came from.
 */
#include "ipc/connection.hpp"

#include <QCborMap>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "frame.hpp"
#include "service_locator.hpp"
#include "transport.hpp"

namespace ipc {

namespace detail {

namespace {
// A call carries "s" and "a", and also "i" with its number when it wants a reply. The reply
// repeats that number under "r" and carries either "a" or "e": call {"s", "a", "i": 7} is answered
// by {"r": 7, "a"} or {"r": 7, "e"}.
const QString kSelectorKey = QStringLiteral("s");
const QString kArgumentsKey = QStringLiteral("a");
const QString kCallKey = QStringLiteral("i");
const QString kReplyKey = QStringLiteral("r");
const QString kErrorKey = QStringLiteral("e");

// Checks the caps before a message goes out; the empty error when it may go.
foundation::Error CheckSize(const OutgoingFrame& frame) {
  // 16 descriptors pass and 17 are refused. The byte limit is the 67,108,864-byte message cap (64
  // << 20) plus the header, because the encoded frame is measured as a whole.
  if (frame.fds.size() > kMaximumDescriptors || std::size_t(frame.bytes.size()) > kMaximumMessageSize + kHeaderSize) {
    return ConnectionError(kConnectionInvalid, foundation::Error::Posix(EMSGSIZE));
  }
  return {};
}
}  // namespace

}  // namespace detail

// The copies of a `Reply` share one state, so the call gets a single answer whichever copy sends
// it.
struct Reply::State {
  // Weak, so that an unanswered call does not keep a closed transport alive; once the transport is
  // gone, the answer is discarded.
  std::weak_ptr<detail::Transport> transport;
  quint64 id = 0;
  std::atomic<bool> answered{false};

  void Answer(QCborMap map, std::vector<process::UniqueFd> fds) {
    // The first of `Send`, `SendError` and the destructor wins; later answers do nothing.
    if (answered.exchange(true)) return;
    auto target = transport.lock();
    if (!target) return;
    map.insert(detail::kReplyKey, qint64(id));
    detail::OutgoingFrame frame = detail::EncodeFrame(map, std::move(fds));
    // The call already counts as answered here, so no later attempt could reach the caller. An
    // oversized reply is therefore replaced by a small error under the same number, and the caller
    // does not wait for nothing.
    if (foundation::Error error = detail::CheckSize(frame)) {
      QCborMap refusal;
      refusal.insert(detail::kReplyKey, qint64(id));
      refusal.insert(detail::kErrorKey, EncodeError(error));
      frame = detail::EncodeFrame(refusal, {});
    }
    target->Enqueue(std::move(frame));
  }

  // Runs when the last copy of the reply goes. If nobody answered, the caller gets
  // `kReplyDropped`; after an answer this has no effect, because `Answer` lets only the first one
  // through.
  ~State() {
    QCborMap map;
    map.insert(detail::kErrorKey, EncodeError(ConnectionError(kReplyDropped)));
    Answer(std::move(map), {});
  }
};

namespace detail {

class ConnectionCore final : public TransportSink, public std::enable_shared_from_this<ConnectionCore> {
 public:
  enum class Kind { kService, kPath, kAccepted };

  ConnectionCore(Kind kind, QString target) : kind_(kind), target_(std::move(target)) {}
  // Transports hold a bare pointer to this object as their sink, so they must stop before it goes.
  ~ConnectionCore() override { StopTransports(); }

  // A call waiting for its reply. `transport` records which socket it went out on, so that the
  // closing of one transport fails only the calls sent through it; it is compared, never
  // dereferenced.
  struct Pending {
    Connection::ReplyHandler on_reply;
    Connection::ErrorHandler on_error;
    Transport* transport = nullptr;
  };

  // Work already queued on an earlier queue stays there, so a change after `Resume` gives up the
  // ordering between old and new work.
  void SetQueue(std::shared_ptr<Queue> queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
  }
  // A second export of the same selector replaces the first. Calls look their handler up when they
  // run, so a call already queued gets the new one.
  void Export(const QString& selector, Connection::Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[selector] = std::move(handler);
  }
  void SetInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    interruption_handler_ = std::move(handler);
  }
  void SetInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidation_handler_ = std::move(handler);
  }

  // Only the first call on a suspended connection does anything. For a service or a path no
  // connection is made yet: that waits for the first `Send`.
  void Resume() {
    std::lock_guard lock(mutex_);
    if (state_ != State::kSuspended) return;
    state_ = State::kActive;
    if (!queue_) queue_ = Queue::Serial("ipc " + target_.toStdString());
    // An accepted connection has its socket already; start reading now.
    if (transport_) transport_->Start();
  }

  // Takes over an accepted socket without reading from it; what the client sends meanwhile waits
  // in the socket until `Resume` starts the transport.
  void Adopt(process::UniqueFd socket, std::size_t maximum_message_size, std::shared_ptr<void> lease) {
    std::lock_guard lock(mutex_);
    transport_ = std::make_shared<Transport>(std::move(socket), this, maximum_message_size);
    peer_ = transport_->peer();
    lease_ = std::move(lease);
  }

  // Looked at only while connecting to a path, so it must be set before the first send. It does
  // not affect services or accepted sockets.
  void RequirePeerUid(uid_t uid) {
    std::lock_guard lock(mutex_);
    required_peer_uid_ = uid;
  }

  // Forgets a call that wants a reply, so that its reply, should it come, is dropped. False
  // when the call is no longer waiting (its outcome is on the queue already).
  bool Abandon(quint64 id) {
    // Whoever removes the entry from `pending_` decides the call's outcome, so a timeout and a
    // reply cannot both claim it.
    std::lock_guard lock(mutex_);
    return pending_.erase(id) > 0;
  }

  // When the peer was last heard from (steady clock), or the start of the connection.
  std::chrono::steady_clock::time_point lastHeard() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_heard_.load()));
  }

  void Invalidate() {
    std::shared_ptr<Queue> queue;
    {
      std::unique_lock lock(mutex_);
      queue = queue_;
      // The state turns invalid before the lock is dropped, so sends from other threads fail from
      // here on and add nothing to `pending_`.
      if (state_ != State::kInvalid) {
        state_ = State::kInvalid;
        auto pending = std::move(pending_);
        pending_.clear();
        // `StopTransports` takes this same mutex, and so do the callbacks on the transport's
        // thread; stopping with the lock held would block.
        lock.unlock();
        StopTransports();
        lock.lock();
        lease_.reset();
        // A connection that was never resumed may have no queue yet. It gets one here, so that its
        // invalidation handler still runs and the barrier below has something to wait on.
        if (!queue_) queue_ = queue = Queue::Serial("ipc " + target_.toStdString());
        PostInvalidation(std::move(pending), {}, {});
      }
    }
    // Barrier: once this returns, the invalidation handler has run and nothing else will.
    if (queue && !queue->IsCurrent()) queue->Sync([] {});
  }

  // Returns the call's number while it waits for its reply, else 0.
  quint64 Send(const QString& selector, Message message, Connection::ReplyHandler on_reply,
               Connection::ErrorHandler on_error, bool wants_reply) {
    QCborMap map;
    map.insert(kSelectorKey, selector);
    map.insert(kArgumentsKey, message.arguments);
    std::unique_lock lock(mutex_);
    // Covers a connection not yet resumed as well as an ended one. The error arrives through the
    // queue, never from inside this call.
    if (state_ != State::kActive) {
      Fail(std::move(on_error), ConnectionError(kConnectionInvalid));
      return 0;
    }
    // True on the first send and again after the transport closed, which is how a service that
    // ended is started anew by the next message.
    if (!transport_) {
      foundation::Error error = ConnectLocked();
      if (error) {
        // A service that cannot be started or reached ends the connection.
        state_ = State::kInvalid;
        auto pending = std::move(pending_);
        pending_.clear();
        PostInvalidation(std::move(pending), std::move(on_error), ConnectionError(kConnectionInvalid, error));
        return 0;
      }
    }
    quint64 id = 0;
    if (wants_reply) {
      id = next_id_++;
      map.insert(kCallKey, qint64(id));
    }
    OutgoingFrame frame = EncodeFrame(map, std::move(message.descriptors()));
    // An oversized message fails alone: nothing has been sent, and the connection stays usable.
    if (foundation::Error error = CheckSize(frame)) {
      Fail(std::move(on_error), error);
      return 0;
    }
    // Registered before the frame goes out and under the lock, so even an immediate reply finds
    // its entry.
    if (wants_reply) pending_[id] = Pending{std::move(on_reply), std::move(on_error), transport_.get()};
    // When the transport closed a moment ago, the call stays pending and fails with the
    // interruption that the closing reports; a one-way call is lost, as with any dead peer.
    transport_->Enqueue(std::move(frame));
    return id;
  }

  std::optional<PeerCredentials> peer() const {
    std::lock_guard lock(mutex_);
    return peer_;
  }
  const QString& target() const { return target_; }
  std::shared_ptr<Queue> queue() const {
    std::lock_guard lock(mutex_);
    return queue_;
  }

  // Transport thread.
  void TransportReceived(Transport* transport, QCborMap map, std::vector<process::UniqueFd> fds) override {
    // Arguments that are missing or not an array read as an empty array, so handlers must check
    // what they take out.
    Message message(map.value(kArgumentsKey).toArray());
    message.descriptors() = std::move(fds);
    // Any frame counts as a sign of life, not just the awaited reply; this is what extends the
    // deadline in `SendSyncWithin`.
    last_heard_ = std::chrono::steady_clock::now().time_since_epoch().count();
    std::unique_lock lock(mutex_);
    // Frames from a transport that has been replaced or stopped are ignored.
    if (transport_.get() != transport || !queue_) return;
    auto self = shared_from_this();
    if (map.contains(kReplyKey)) {
      // A number that is not an integer reads as 0, which matches no call, since numbering starts
      // at 1. Replies to abandoned calls find no entry either and are dropped.
      auto found = pending_.find(quint64(map.value(kReplyKey).toInteger()));
      if (found == pending_.end() || found->second.transport != transport) return;
      Pending pending = std::move(found->second);
      pending_.erase(found);
      bool is_error = map.contains(kErrorKey);
      foundation::Error error = DecodeError(map.value(kErrorKey));
      // `std::function` needs copyable captures and `Message` can only be moved, so the message
      // travels in a shared pointer.
      auto shared_message = std::make_shared<Message>(std::move(message));
      queue_->Async([self, pending = std::move(pending), is_error, error, shared_message]() mutable {
        if (!self->Delivering()) return;
        if (is_error) {
          // An "e" entry that decodes to the empty error still means failure, so the handler gets
          // `kReplyDropped` instead of an error that looks like success.
          if (pending.on_error) pending.on_error(error ? error : ConnectionError(kReplyDropped));
        } else if (pending.on_reply) {
          pending.on_reply(*shared_message);
        }
      });
      return;
    }
    // A frame that is neither a reply nor names a selector is dropped without an answer.
    if (!map.value(kSelectorKey).isString()) return;
    QString selector = map.value(kSelectorKey).toString();
    Reply reply;
    // Without a number the caller expects nothing: `reply` stays empty and sending on it does
    // nothing.
    if (map.contains(kCallKey)) {
      auto state = std::make_shared<Reply::State>();
      state->transport = transport_;
      state->id = quint64(map.value(kCallKey).toInteger());
      reply = Reply(std::move(state));
    }
    auto shared_message = std::make_shared<Message>(std::move(message));
    queue_->Async([self, selector, reply, shared_message]() mutable {
      if (!self->Delivering()) return;
      // The handler is copied under the lock and run without it, so it may itself call into the
      // connection, for example to export or send.
      Connection::Handler handler;
      {
        std::lock_guard lock(self->mutex_);
        auto found = self->handlers_.find(selector);
        if (found != self->handlers_.end()) handler = found->second;
      }
      if (handler) {
        handler(*shared_message, reply);
      } else if (reply.expected()) {
        reply.SendError(ConnectionError(kUnknownSelector));
      }
    });
  }

  // Transport thread, last call of that transport.
  void TransportClosed(Transport* transport) override {
    std::lock_guard lock(mutex_);
    if (transport_.get() != transport) return;
    // The transport is still inside this call on its own thread, so it must not be destroyed here.
    // It is parked in `retired_` until the next connect or `StopTransports` lets go of it.
    retired_.push_back(std::move(transport_));
    transport_.reset();
    // Only the calls sent through this transport are lost.
    std::map<quint64, Pending> lost;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.transport == transport) {
        lost.insert(std::move(*it));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (kind_ == Kind::kAccepted) {
      // Nobody can reconnect to an accepted socket: the connection is over.
      state_ = State::kInvalid;
      lease_.reset();
      PostInvalidation(std::move(lost), {}, {});
      return;
    }
    // The state stays active, so the next send connects again. The lost calls fail first, then the
    // interruption handler runs.
    auto self = shared_from_this();
    queue_->Async([self, lost = std::move(lost)]() mutable {
      if (!self->Delivering()) return;
      for (auto& [id, pending] : lost) {
        if (pending.on_error) pending.on_error(ConnectionError(kConnectionInterrupted));
      }
      std::function<void()> handler;
      {
        std::lock_guard lock(self->mutex_);
        handler = self->interruption_handler_;
      }
      if (handler) handler();
    });
  }

 private:
  enum class State { kSuspended, kActive, kInvalid };

  // Separate from `state_`, which turns invalid at once: delivery goes on until the queued
  // invalidation has run, so outcomes queued before it still reach their handlers.
  bool Delivering() {
    std::lock_guard lock(mutex_);
    return delivering_;
  }

  // Runs `on_error` with `error` on the queue (needs the lock held). A call made after the
  // invalidation still gets its one outcome, so this runs even once delivery has stopped.
  void Fail(Connection::ErrorHandler on_error, foundation::Error error) {
    if (!on_error) return;
    if (!queue_) queue_ = Queue::Serial("ipc " + target_.toStdString());
    queue_->Async([on_error = std::move(on_error), error] { on_error(error); });
  }

  // Queues the end of the connection (lock held): every outstanding call fails, the caller
  // of a failed send learns why, then the invalidation handler runs and delivery stops.
  void PostInvalidation(std::map<quint64, Pending> pending, Connection::ErrorHandler on_error,
                        foundation::Error error) {
    if (!queue_) return;
    // The queued work holds the core, so the handlers can still run after the `Connection` is
    // gone.
    auto self = shared_from_this();
    queue_->Async([self, pending = std::move(pending), on_error = std::move(on_error), error]() mutable {
      // Invalidating and a closing accepted socket may both queue an end; the second finds
      // delivery stopped, and the invalidation handler runs once.
      if (!self->Delivering()) return;
      for (auto& [id, call] : pending) {
        if (call.on_error) call.on_error(ConnectionError(kConnectionInvalid));
      }
      if (on_error) on_error(error);
      std::function<void()> handler;
      {
        std::lock_guard lock(self->mutex_);
        handler = self->invalidation_handler_;
      }
      if (handler) handler();
      // Handlers often hold their owner: let go of them so nothing keeps a cycle alive.
      std::lock_guard lock(self->mutex_);
      self->delivering_ = false;
      self->handlers_.clear();
      self->interruption_handler_ = nullptr;
      self->invalidation_handler_ = nullptr;
    });
  }

  // Takes the transports out under the lock and stops them outside it, because their callbacks
  // need the lock to finish.
  void StopTransports() {
    std::vector<std::shared_ptr<Transport>> transports;
    {
      std::lock_guard lock(mutex_);
      transports = std::move(retired_);
      retired_.clear();
      if (transport_) transports.push_back(std::move(transport_));
      transport_.reset();
    }
    for (auto& transport : transports) transport->Stop();
  }

  // Starts the service, or connects to the path (lock held).
  foundation::Error ConnectLocked() {
    // Transports that closed earlier have ended their threads (or are about to).
    std::vector<std::shared_ptr<Transport>> old = std::move(retired_);
    retired_.clear();
    old.clear();

    int ends[2];
    if (kind_ == Kind::kService) {
      foundation::Error error;
      QString program = LocateService(target_, &error);
      if (program.isEmpty()) return error;
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return foundation::Error::Posix(errno);
      process::UniqueFd ours(ends[0]);
      // Our copy of the service's end closes when this branch is left. Kept open, it would hide
      // the end of the service: our socket reports end of file only when no copy of the other end
      // remains.
      process::UniqueFd theirs(ends[1]);
      process::Options options;
      options.path = program.toStdString();
      options.stdio = {process::Stdio::kNull, process::Stdio::kInherit, process::Stdio::kInherit};
      // The service expects its connection on descriptor 3, right after the three standard ones.
      options.extraDescriptors = {theirs.get()};
      int number = 0;
      auto child = process::Child::Start(options, nullptr, &number);
      if (!child) return foundation::Error::Posix(number);
      ::fcntl(ours.get(), F_SETFL, O_NONBLOCK);
      transport_ = std::make_shared<Transport>(std::move(ours), this, kMaximumMessageSize);
      // The socket pair's credentials are our own; the peer is the service process.
      peer_ = PeerCredentials{child->pid(), ::getuid(), ::getgid()};
      // The transport owns the child process from here on, so each service process belongs to one
      // transport.
      transport_->child = std::move(child);
    } else if (kind_ == Kind::kPath) {
      // The socket still blocks during `connect`, so the result is known when the call returns; it
      // becomes non-blocking only afterwards, for the transport.
      process::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!socket) return foundation::Error::Posix(errno);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      QByteArray path = target_.toLocal8Bit();
      // One byte is kept for the terminating zero, which the zeroed `address` supplies. With the
      // 108-byte `sun_path` of Linux, a path of 107 bytes fits and one of 108 is refused.
      if (std::size_t(path.size()) >= sizeof address.sun_path) return foundation::Error::Posix(ENAMETOOLONG);
      std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
      int result;
      do {
        result = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      } while (result != 0 && errno == EINTR);
      if (result != 0) return foundation::Error::Posix(errno);
      if (required_peer_uid_) {
        // Whoever listens on the path must be the expected user: a socket put there by
        // anyone else is refused before a single byte goes to it.
        auto peer = PeerCredentialsOf(socket.get());
        if (!peer || peer->uid != *required_peer_uid_) return foundation::Error::Posix(EACCES);
      }
      ::fcntl(socket.get(), F_SETFL, O_NONBLOCK);
      transport_ = std::make_shared<Transport>(std::move(socket), this, kMaximumMessageSize);
      peer_ = transport_->peer();
    } else {
      // An accepted socket has no address to go back to.
      return foundation::Error::Posix(ENOTCONN);
    }
    // Started last, once `transport_` and `peer_` are set. Frames that arrive at once wait in
    // `TransportReceived` until the sender releases the lock.
    transport_->Start();
    return {};
  }

  const Kind kind_;
  // The service name, the socket path, or just "peer" for an accepted socket, depending on
  // `kind_`.
  const QString target_;
  // Not recursive, and never held while a handler runs.
  mutable std::mutex mutex_;
  std::shared_ptr<Queue> queue_;
  std::map<QString, Connection::Handler> handlers_;
  std::function<void()> interruption_handler_;
  std::function<void()> invalidation_handler_;
  State state_ = State::kSuspended;
  bool delivering_ = true;
  std::shared_ptr<Transport> transport_;
  std::vector<std::shared_ptr<Transport>> retired_;
  std::map<quint64, Pending> pending_;
  // Starts at 1 because `Send` returns 0 for "no call is waiting". It is not reset on
  // reconnecting, so numbers are not reused across transports.
  quint64 next_id_ = 1;
  std::optional<PeerCredentials> peer_;
  std::optional<uid_t> required_peer_uid_;
  // Held while an accepted connection lives; its listener counts the leases it gave out.
  std::shared_ptr<void> lease_;
  std::atomic<std::chrono::steady_clock::rep> last_heard_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

}  // namespace detail

// False for a one-way call and as soon as an answer has been given.
bool Reply::expected() const { return state_ && !state_->answered.load(); }

void Reply::Send(Message message) {
  if (!state_) return;
  QCborMap map;
  map.insert(detail::kArgumentsKey, message.arguments);
  state_->Answer(std::move(map), std::move(message.descriptors()));
}

void Reply::SendError(const foundation::Error& error) {
  if (!state_) return;
  QCborMap map;
  // An empty error would travel as CBOR null and tell the caller nothing, so it is replaced.
  map.insert(detail::kErrorKey, EncodeError(error ? error : ConnectionError(kReplyDropped)));
  state_->Answer(std::move(map), {});
}

// Connection ----------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

// On any thread but the queue's, this waits until the invalidation handler has run. On the queue
// itself it returns first, and the handler runs later.
Connection::~Connection() { core_->Invalidate(); }

std::shared_ptr<Connection> Connection::ToService(const QString& name) {
  return std::shared_ptr<Connection>(
      new Connection(std::make_shared<detail::ConnectionCore>(detail::ConnectionCore::Kind::kService, name)));
}

std::shared_ptr<Connection> Connection::ToPath(const QString& path) {
  return std::shared_ptr<Connection>(
      new Connection(std::make_shared<detail::ConnectionCore>(detail::ConnectionCore::Kind::kPath, path)));
}

std::shared_ptr<Connection> Connection::FromSocket(int fd) { return FromSocket(fd, kMaximumMessageSize, nullptr); }

// Takes ownership of `fd`. Close-on-exec keeps the socket out of service processes started later;
// `lease` is held until the connection ends.
std::shared_ptr<Connection> Connection::FromSocket(int fd, std::size_t maximumMessageSize, std::shared_ptr<void> lease) {
  auto core = std::make_shared<detail::ConnectionCore>(detail::ConnectionCore::Kind::kAccepted, QStringLiteral("peer"));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  core->Adopt(process::UniqueFd(fd), maximumMessageSize, std::move(lease));
  return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

void Connection::RequirePeerUid(uid_t uid) { core_->RequirePeerUid(uid); }

void Connection::SetQueue(std::shared_ptr<Queue> queue) { core_->SetQueue(std::move(queue)); }
void Connection::Export(const QString& selector, Handler handler) { core_->Export(selector, std::move(handler)); }
void Connection::SetInterruptionHandler(std::function<void()> handler) {
  core_->SetInterruptionHandler(std::move(handler));
}
void Connection::SetInvalidationHandler(std::function<void()> handler) {
  core_->SetInvalidationHandler(std::move(handler));
}
void Connection::Resume() { core_->Resume(); }
void Connection::Invalidate() { core_->Invalidate(); }

// `onError` reports only what fails on this side, such as an invalid connection, a failed connect
// or an oversized message. A message lost with the peer goes unnoticed.
void Connection::Send(const QString& selector, Message message, ErrorHandler onError) {
  core_->Send(selector, std::move(message), {}, std::move(onError), false);
}

void Connection::SendWithReply(const QString& selector, Message message, ReplyHandler onReply, ErrorHandler onError) {
  core_->Send(selector, std::move(message), std::move(onReply), std::move(onError), true);
}

// Without a limit, this waits until the reply comes or the connection fails.
foundation::Error Connection::SendSync(const QString& selector, Message message, Message* reply) {
  return SendSyncWithin(selector, std::move(message), reply, std::nullopt);
}

foundation::Error Connection::SendSync(const QString& selector, Message message, Message* reply,
                                       std::chrono::milliseconds quietLimit) {
  return SendSyncWithin(selector, std::move(message), reply, quietLimit);
}

foundation::Error Connection::SendSyncWithin(const QString& selector, Message message, Message* reply,
                                             std::optional<std::chrono::milliseconds> quietLimit) {
  auto queue = core_->queue();
  // The outcome is delivered on the queue, so waiting for it on the queue's own thread would never
  // end.
  if (queue && queue->IsCurrent()) {
    return ConnectionError(kConnectionInvalid, foundation::Error::Posix(EDEADLK));
  }
  struct Outcome {
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
    foundation::Error error;
    Message reply;
  };
  // Shared with both handlers, so it exists for as long as either of them does.
  auto outcome = std::make_shared<Outcome>();
  auto finish = [outcome](foundation::Error error, Message* answer) {
    std::lock_guard lock(outcome->mutex);
    outcome->error = std::move(error);
    if (answer) outcome->reply = std::move(*answer);
    outcome->done = true;
    outcome->signal.notify_one();
  };
  auto started = std::chrono::steady_clock::now();
  quint64 id = core_->Send(
      selector, std::move(message), [finish](Message& answer) { finish({}, &answer); },
      [finish](const foundation::Error& error) { finish(error, nullptr); }, true);
  std::unique_lock lock(outcome->mutex);
  // Without a waiting call (it failed at once) the outcome is already on its way.
  while (quietLimit && id != 0 && !outcome->done) {
    // The limit measures silence, not the whole call. With a limit of 500 ms and a call made at 0,
    // a frame heard at 300 moves the deadline to 800: the wait ends at 500, the check below sees
    // 800 still ahead, and the loop waits again.
    auto deadline = std::max(started, core_->lastHeard()) + *quietLimit;
    if (outcome->signal.wait_until(lock, deadline, [&] { return outcome->done; })) break;
    if (std::max(started, core_->lastHeard()) + *quietLimit > std::chrono::steady_clock::now()) continue;
    // `Abandon` takes the core's mutex, and `finish` needs this one; releasing it lets an outcome
    // already on the queue come through.
    lock.unlock();
    bool abandoned = core_->Abandon(id);
    lock.lock();
    if (abandoned) return ConnectionError(kConnectionTimedOut, foundation::Error::Posix(ETIMEDOUT));
    // The reply beat the deadline by a hair: its handler is queued and will finish the call.
    break;
  }
  outcome->signal.wait(lock, [&] { return outcome->done; });
  // On failure the caller's `reply` is left untouched.
  if (reply && !outcome->error) *reply = std::move(outcome->reply);
  return outcome->error;
}

std::optional<PeerCredentials> Connection::peerCredentials() const { return core_->peer(); }
QString Connection::serviceName() const { return core_->target(); }

}  // namespace ipc
