#pragma once
// Connections between two processes over a Unix stream socket: calls that want a reply,
// one-way calls, descriptors inside messages, both directions at once.
//
// A call names its method by its full selector text ("doThis:withThat:withReply:"). Each end
// exports handlers by selector; the other end calls them. Handlers, replies and error
// handlers run on the connection's queue (its own serial thread unless SetQueue chose
// another), one at a time, in arrival order.
//
// Every call that wants a reply gets exactly one outcome: its reply handler with the reply,
// or its error handler with a connection error (the peer went away, the connection was
// invalidated, the peer dropped the reply or knows no such method).
//
// Interruption and invalidation: when the peer of a connection made with ToService or ToPath
// goes away, the connection is interrupted (its interruption handler runs) and stays usable:
// the next message starts a new service process (or connects again). A connection from a
// listener whose peer goes away is invalidated. Invalidate() ends any connection for good;
// the invalidation handler runs once, after every outstanding call got its error.
//
// A named service is a folder <search directory>/<name>/ holding Info.json, whose
// "executable" names the service's program in that folder (the folder's name when missing).
// The program is started on demand, one process per connection, with the connection's
// socket as descriptor 3 (see Listener::ServiceListener).
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/error.hpp"
#include "ipc/error.hpp"
#include "ipc/message.hpp"
#include "ipc/peer.hpp"
#include "ipc/queue.hpp"

namespace ipc {

namespace detail {
class Transport;
class ConnectionCore;
}  // namespace detail

// The way to answer one call. Copies share one answer: the first Send wins, later ones do
// nothing. When the last copy goes without an answer, the caller gets kReplyDropped.
// Send works from any thread.
class Reply {
 public:
  Reply() = default;
  // True while the caller waits for an answer.
  bool expected() const;
  void Send(Message message);
  void SendError(const foundation::Error& error);

  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Connection {
 public:
  using Handler = std::function<void(Message& message, Reply reply)>;
  using ReplyHandler = std::function<void(Message& reply)>;
  using ErrorHandler = std::function<void(const foundation::Error& error)>;

  // A connection to the named service; the service starts with the first message.
  static std::shared_ptr<Connection> ToService(const QString& name);
  // A connection to a listener on a Unix socket path; connects with the first message.
  static std::shared_ptr<Connection> ToPath(const QString& path);
  // Invalidates the connection.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Set these before Resume.
  void SetQueue(std::shared_ptr<Queue> queue);
  void Export(const QString& selector, Handler handler);
  void SetInterruptionHandler(std::function<void()> handler);
  void SetInvalidationHandler(std::function<void()> handler);
  void Resume();

  // Ends the connection for good. Outstanding calls get kConnectionInvalid, then the
  // invalidation handler runs; when called off the connection's queue, this returns after
  // both have run, and no handler of this connection runs afterwards.
  void Invalidate();

  // One-way call. `onError` (on the queue) learns when the message cannot go out.
  void Send(const QString& selector, Message message, ErrorHandler onError = {});
  // Call with a reply: exactly one of the two handlers runs, on the queue.
  void SendWithReply(const QString& selector, Message message, ReplyHandler onReply, ErrorHandler onError);
  // Call with a reply, waiting for it. Returns the error, or the empty error and the reply in
  // `reply`. Refused (kConnectionInvalid) on the connection's own queue, which would wait
  // for itself.
  foundation::Error SendSync(const QString& selector, Message message, Message* reply = nullptr);
  // The same with a deadline: when nothing at all arrives from the peer for `quietLimit`
  // (a reply, a call, a one-way message such as progress), the call ends with
  // kConnectionTimedOut and a reply that comes later is dropped. Any traffic from the peer
  // pushes the deadline back, so a peer that reports progress is never cut off.
  foundation::Error SendSync(const QString& selector, Message message, Message* reply,
                             std::chrono::milliseconds quietLimit);

  // Connections made with ToPath: the listening peer must run as `uid` (say 0, root). A
  // peer of any other user is refused when connecting, before anything is sent to it; the
  // call fails with kConnectionInvalid (cause EACCES) and the connection ends. Set before
  // Resume.
  void RequirePeerUid(uid_t uid);

  // The peer's process id and credentials; unset until connected.
  std::optional<PeerCredentials> peerCredentials() const;
  // The service name of a connection made with ToService.
  QString serviceName() const;

  // Internal: a connection on an accepted socket (used by Listener).
  static std::shared_ptr<Connection> FromSocket(int fd);
  // The same with a cap on the size of frames the peer may send (a larger one ends this
  // connection) and a token the connection holds until it ends.
  static std::shared_ptr<Connection> FromSocket(int fd, std::size_t maximumMessageSize, std::shared_ptr<void> lease);

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
  foundation::Error SendSyncWithin(const QString& selector, Message message, Message* reply,
                                   std::optional<std::chrono::milliseconds> quietLimit);
  std::shared_ptr<detail::ConnectionCore> core_;
};

// Where named services are looked for. Default: "<folder of this executable>/../lib/ostrel/services".
QStringList ServiceSearchPath();
// Replaces the search path (for hosts and tests that keep services elsewhere).
void SetServiceSearchPath(const QStringList& directories);

}  // namespace ipc
