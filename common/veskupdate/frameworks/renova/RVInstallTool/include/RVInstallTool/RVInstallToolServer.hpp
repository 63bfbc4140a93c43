#pragma once
// The tool's side of its socket: one RVInstallController per connection, held until the
// connection ends. The socket is open to every user (anyone may ask for the version), so no
// one may keep the tool from others: each user id holds at most kRVInstallToolConnectionsPerUser
// connections (the listener closes a further one at once), and a connection that has made no
// authorised call within kRVInstallToolIdleLimit of its start is closed, however many refused
// calls it made meanwhile. A call being answered holds its connection open until it ends,
// since polkit may be asking the person meanwhile; refused, it ends the connection.
#include <QString>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ipc/listener.hpp"

class RVInstallController;

inline constexpr std::size_t kRVInstallToolConnections = 64;
inline constexpr std::size_t kRVInstallToolConnectionsPerUser = 4;
inline constexpr std::chrono::milliseconds kRVInstallToolIdleLimit{5000};

class RVInstallToolServer {
 public:
  // Sets `listener`'s caps and delegate (before its Resume). `executablePath`: the tool's own
  // program (see RVInstallController).
  RVInstallToolServer(ipc::Listener& listener, QString executablePath,
                      std::chrono::milliseconds idleLimit = kRVInstallToolIdleLimit);
  // Closes every connection.
  ~RVInstallToolServer();
  RVInstallToolServer(const RVInstallToolServer&) = delete;
  RVInstallToolServer& operator=(const RVInstallToolServer&) = delete;

  // The connections open now.
  std::size_t connectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread reaper_;
};
