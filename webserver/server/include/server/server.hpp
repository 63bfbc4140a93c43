#pragma once
// The core of the web-server service: the file listener and the HTTP server that serves the
// site, the requested port and reach, the four additions and the root of the state tree.
// It opens, closes and reopens the listener when options change, coalescing restart requests
// of 50 ms into one, and keeps the "server", "localhost" and URL values of the tree.
//
// Lock order: an addition's own lock, then the server's, then a state node's. Additions'
// syncs run as tasks of their own, never under the server's lock.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "addition/addition.hpp"
#include "addition/domain.hpp"
#include "addition/file_server.hpp"
#include "addition/folder_watch.hpp"
#include "addition/nat.hpp"
#include "addition/password.hpp"
#include "due/due.hpp"
#include "localservice/localservice.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "server/notify.hpp"
#include "state/state.hpp"

namespace server {

// Who may reach the site: 0 this computer only, 1 the local network, 2 the internet.
using Reach = int;

class Server final : public addition::ServerCore, public std::enable_shared_from_this<Server> {
  struct Private {
    explicit Private() = default;
  };

 public:
  explicit Server(Private);
  ~Server() override;

  // Receives 1 for every change of the root node; a send waits for the receiver.
  NotifyQueue Notify;

  addition::FileServerAddition FileServer;
  addition::NatAddition NAT;
  addition::PasswordAddition Password;
  addition::DomainAddition Domain;

  void SetPort(int port);
  void SetReach(Reach reach);

  std::string ContentIdentifier() override;
  int ExternalPort() override;
  bool IsReachingOstrel() override;
  bool IsServing() override;
  int ListenerPort() override;
  std::shared_ptr<state::State> State() override;

  // Stores this server in every request's context (r.Context().Get<server::Server>()).
  platform::http::Middleware ServerCtx();

  // Stops serving for good: no restart runs afterwards, running responses may finish until
  // the deadline.
  platform::Error Shutdown(platform::Duration deadline);

  friend std::shared_ptr<Server> NewServer();

 private:
  // One open file listener and the "server" node of the start that opened it.
  struct Serving {
    std::shared_ptr<platform::http::Listener> listener;
    std::shared_ptr<state::State> node;
    std::atomic<bool> closing{false};
  };

  void needsUpdate();
  void restart();
  void startServer();
  void serve(std::shared_ptr<Serving> serving);
  // Takes the open listener out of service at once (the caller holds rw_ for writing), so a
  // start that follows never meets it; its port is freed and its connections drained on
  // another thread.
  void stopListenerLocked();
  void syncAdditions();
  // The caller holds rw_ (either way).
  void updateStateURLs();
  int listenerPort() const;
  // Reports on the "server" node whether the folder is still there (FileServerAddition::
  // CheckFolder), replacing the previous report, and again on a node that a start made anew.
  void checkFolder();
  // checkFolder now and then every kFolderCheckInterval, until the server is gone.
  void scheduleFolderChecks();

  mutable std::shared_mutex rw_;
  std::shared_ptr<state::State> state_;
  std::shared_ptr<Serving> serving_;
  // The listener last taken out of service, until its port is free and its connections ended:
  // a start on the same port waits for the port first.
  std::shared_ptr<Serving> stopping_;
  std::shared_ptr<platform::http::Router> router_;
  std::unique_ptr<platform::http::Server> server_;
  std::string host_;
  int port_ = 0;
  Reach reach_ = 1;
  due::Due update_;
  int updatesCoalesced_ = 0;
  bool shutDown_ = false;
  std::string lastRootError_;  // message and cause of the last error appended to the root
  // The folder report in the tree and the node that holds it (guarded by folderMutex_).
  std::mutex folderMutex_;
  std::shared_ptr<state::State> folderNode_;
  std::string folderProblem_;
  // Watches the published folder; set once in NewServer.
  std::unique_ptr<addition::FolderWatch> folderWatch_;
};

std::shared_ptr<Server> NewServer();

// The URL under which the site is presented: "http://" and the host ("localhost" for reach
// 0, else the first address of `addresses` or "localhost"), then ":" and the port unless it
// is 80. An IPv6 host stands in square brackets.
std::string PresentationURL(int port, Reach reach, const std::vector<localservice::IP>& addresses);

}  // namespace server
