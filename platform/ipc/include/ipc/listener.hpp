#pragma once
// The accepting side of connections.
//
// ServiceListener: inside a service that a client started by name, the one connection on
// descriptor 3. ListenOnPath: a service reached by a Unix socket path; every client's
// credentials (SO_PEERCRED) pass `peerCheck` before the delegate sees the connection.
// SocketActivated: the same on a listening socket handed down by the service manager
// (LISTEN_FDS/LISTEN_PID), which keeps the socket file.
//
// The delegate runs on the listener's queue for each new connection; it configures the
// connection (exports, handlers, queue), resumes it and returns true, or returns false and
// the connection is invalidated. The delegate keeps the connections it accepts: a connection
// nobody holds is invalidated.
#include <QString>
#include <functional>
#include <memory>
#include <sys/types.h>

#include "foundation/error.hpp"
#include "ipc/connection.hpp"
#include "ipc/peer.hpp"
#include "ipc/queue.hpp"

namespace ipc {

class Listener {
 public:
  using Delegate = std::function<bool(const std::shared_ptr<Connection>& connection)>;
  using PeerCheck = std::function<bool(const PeerCredentials& peer)>;

  // Null, with `error`, when descriptor 3 is not a stream socket.
  static std::shared_ptr<Listener> ServiceListener(foundation::Error* error = nullptr);
  // Listens on `path`, replacing a stale socket there (never any other kind of file).
  static std::shared_ptr<Listener> ListenOnPath(const QString& path, PeerCheck peerCheck,
                                                foundation::Error* error = nullptr);
  // The same, with the socket file given `mode` (say 0666, so that other users may connect;
  // who may then talk is up to `peerCheck`). The mode is set before the socket listens.
  static std::shared_ptr<Listener> ListenOnPath(const QString& path, mode_t mode, PeerCheck peerCheck,
                                                foundation::Error* error = nullptr);
  // The first socket the service manager passed (descriptor 3 when LISTEN_PID is this
  // process and LISTEN_FDS is at least 1); it must be a listening Unix stream socket. The
  // variables are removed so that children do not take the socket for theirs. Null, with
  // `error`, otherwise.
  static std::shared_ptr<Listener> SocketActivated(PeerCheck peerCheck, foundation::Error* error = nullptr);

  // Caps for the connections this listener accepts (ListenOnPath, SocketActivated); set
  // before Resume. A frame larger than `maximumMessageSize` ends the connection that sent
  // it, no other. While `maximumConnections` accepted connections are open (0: no cap), a
  // further client is closed at once, unserved; the same for a client whose user id already
  // holds `maximumConnectionsPerUser` of them (0: no cap), so that one user cannot take
  // every place.
  struct Limits {
    std::size_t maximumMessageSize = kMaximumMessageSize;
    std::size_t maximumConnections = 0;
    std::size_t maximumConnectionsPerUser = 0;
  };
  void SetLimits(Limits limits);
  // Stops listening (and removes the socket file of ListenOnPath).
  ~Listener();

  void SetQueue(std::shared_ptr<Queue> queue);
  void SetDelegate(Delegate delegate);
  void Resume();
  // Stops accepting; connections already handed out stay. Off the listener's queue, this
  // returns once no delegate call runs any more.
  void Invalidate();

  struct State;
  explicit Listener(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ipc
