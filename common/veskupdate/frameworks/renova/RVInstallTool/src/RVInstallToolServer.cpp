/*
 * Gives each accepted connection a controller and closes connections that stay unauthorised past
 * their time limit. The listener's delegate records both in State; invalidation and refused calls
 * only mark or re-arm the entry under the lock and wake the reaper thread. That thread closes idle
 * connections and releases ended ones until the destructor stops and joins it, then closes what is
 * left. The callbacks hold State weakly and do nothing once it is gone.
 */
#include "RVInstallTool/RVInstallToolServer.hpp"

#include <vector>

#include "RVInstallTool/RVInstallController.hpp"

using Clock = std::chrono::steady_clock;

struct RVInstallToolServer::State {
  struct Entry {
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<RVInstallController> controller;
    Clock::time_point closeAt = Clock::time_point::max();  // max: no check due
    // When the connection must have made an authorised call: idleLimit after its start. A
    // refused call does not move it, so refusals cannot keep a connection open.
    Clock::time_point authoriseBy;
    bool ended = false;
  };
  QString executablePath;
  std::chrono::milliseconds idleLimit;
  mutable std::mutex lock;
  std::condition_variable changed;
  // Keyed by address, which cannot be reused while the entry owns the connection. Callbacks for a
  // key no longer present are ignored.
  std::map<ipc::Connection*, Entry> entries;
  bool stopping = false;

  void arm(ipc::Connection* key) {
    std::lock_guard hold(lock);
    // This time may already have passed. With a 5 s limit and a call running from 2 s to 8 s, the
    // check at 5 s finds the call and clears closeAt; the refusal at 8 s sets it back to 5 s, and
    // the reaper closes the connection at once.
    if (auto it = entries.find(key); it != entries.end() && !it->second.ended) it->second.closeAt = it->second.authoriseBy;
    changed.notify_all();
  }

  // Closes the idle connections and lets go of the ended ones, off their own queues.
  void reap() {
    std::unique_lock hold(lock);
    while (!stopping) {
      Clock::time_point next = Clock::time_point::max();
      std::vector<std::shared_ptr<ipc::Connection>> idle, released;
      for (auto it = entries.begin(); it != entries.end();) {
        Entry& entry = it->second;
        if (entry.ended) {
          released.push_back(std::move(entry.connection));
          it = entries.erase(it);
          continue;
        }
        if (entry.closeAt <= Clock::now()) {
          entry.closeAt = Clock::time_point::max();
          // A call in progress re-arms the check when it ends unauthorised.
          if (!entry.controller->keepsConnection()) idle.push_back(entry.connection);
        }
        next = std::min(next, entry.closeAt);
        ++it;
      }
      if (!idle.empty() || !released.empty()) {
        // Unlocked because the invalidation handler takes this same lock, and a std::mutex cannot
        // be locked twice by one thread.
        hold.unlock();
        for (auto& connection : idle) connection->Invalidate();
        idle.clear();
        released.clear();
        hold.lock();
        // Entries may have changed while unlocked, so `next` is stale and the map is scanned
        // again.
        continue;
      }
      // Changes are made under the lock, so none is missed between the scan and the wait. A
      // spurious wake-up costs one more scan.
      if (next == Clock::time_point::max()) changed.wait(hold);
      else changed.wait_until(hold, next);
    }
  }
};

RVInstallToolServer::RVInstallToolServer(ipc::Listener& listener, QString executablePath,
                                         std::chrono::milliseconds idleLimit)
    : state_(std::make_shared<State>()) {
  state_->executablePath = std::move(executablePath);
  state_->idleLimit = idleLimit;
  ipc::Listener::Limits limits;
  limits.maximumMessageSize = 64 * 1024;
  limits.maximumConnections = kRVInstallToolConnections;
  limits.maximumConnectionsPerUser = kRVInstallToolConnectionsPerUser;
  listener.SetLimits(limits);
  std::weak_ptr<State> weak = state_;
  listener.SetDelegate([weak](const std::shared_ptr<ipc::Connection>& connection) {
    auto state = weak.lock();
    if (!state) return false;
    auto controller = std::make_shared<RVInstallController>(state->executablePath, connection);
    ipc::Connection* key = connection.get();
    controller->SetUnauthorisedCallEndedHandler([weak, key] {
      if (auto state = weak.lock()) state->arm(key);
    });
    controller->Export(*connection);
    connection->SetInvalidationHandler([weak, key] {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard hold(state->lock);
      if (auto it = state->entries.find(key); it != state->entries.end()) it->second.ended = true;
      state->changed.notify_all();
    });
    {
      std::lock_guard hold(state->lock);
      Clock::time_point by = Clock::now() + state->idleLimit;
      // Entered before Resume, so an early invalidation or refused call finds its entry. The first
      // check and the fixed deadline start out equal.
      state->entries[key] = {connection, controller, by, by, false};
      state->changed.notify_all();
    }
    connection->Resume();
    return true;
  });
  reaper_ = std::thread([state = state_] { state->reap(); });
}

RVInstallToolServer::~RVInstallToolServer() {
  {
    std::lock_guard hold(state_->lock);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // Joined before the entries are taken, so the reaper no longer touches them. They are then
  // invalidated outside the lock, and their handlers find nothing to mark.
  reaper_.join();
  std::vector<std::shared_ptr<ipc::Connection>> open;
  {
    std::lock_guard hold(state_->lock);
    for (auto& [key, entry] : state_->entries) open.push_back(entry.connection);
    state_->entries.clear();
  }
  for (auto& connection : open)
    if (connection) connection->Invalidate();
}

std::size_t RVInstallToolServer::connectionCount() const {
  std::lock_guard hold(state_->lock);
  std::size_t count = 0;
  // Ended connections stay in the map until the reaper's next pass and are not counted.
  for (const auto& [key, entry] : state_->entries) count += entry.ended ? 0 : 1;
  return count;
}
