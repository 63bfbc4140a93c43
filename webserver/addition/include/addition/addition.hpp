#pragma once
// The additions: small objects that each own one aspect of the site (published folder,
// password, host name, router mapping) and tell the server when they need to be brought in
// line with the rest through a sync callback.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

namespace state {
class State;
}

namespace addition {

// What an addition may ask of the server while it syncs. Implementations take the server's
// own lock, so an addition may call these while it holds its own lock, never the reverse.
class ServerCore {
 public:
  virtual ~ServerCore() = default;
  // The published folder path.
  virtual std::string ContentIdentifier() = 0;
  // The router's mapped port when there is one, else the listener's port.
  virtual int ExternalPort() = 0;
  // The reach is the internet (2).
  virtual bool IsReachingOstrel() = 0;
  virtual bool IsServing() = 0;
  // The listener's port, 0 without a listener.
  virtual int ListenerPort() = 0;
  // The root node of the state tree.
  virtual std::shared_ptr<state::State> State() = 0;
};

class Addition {
 public:
  virtual ~Addition() = default;

  void RegisterOnSync(std::function<void()> callback);
  // Starts the sync callback as a task of its own and returns at once, so it may be called
  // under any lock.
  void NeedsSync();
  virtual void Sync(ServerCore& core);

 private:
  std::shared_mutex rw_;
  std::function<void()> sync_;
};

}  // namespace addition
