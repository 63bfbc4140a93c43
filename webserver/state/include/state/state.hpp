#pragma once
// The state tree: named nodes with values, errors, children and change monitors. The
// server keeps its root "ostrel"; GET /api/state serves a snapshot of it.
//
// Locking: each node has its own lock, and no other lock is ever taken while it is held.
// Monitors start as tasks of their own after the lock is released, so a monitor may block
// or call back into the node.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "server.pb.h"

namespace state {

class State : public std::enable_shared_from_this<State> {
 public:
  using Monitor = std::function<void()>;

  explicit State(std::string name);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The node's name, also its key among its parent's children.
  const std::string& Name() const { return name_; }

  // Stores `child` under its name, replacing a child of the same name, then runs the
  // monitors. Adopting a node into itself ends the process.
  void Adopt(std::shared_ptr<State> child);

  // Appends an error whose cause is `cause`'s text (empty for no error), then runs the monitors.
  void AppendError(std::string option, std::string message, const platform::Error& cause = {});

  // Removes every error of `option` with exactly `message`, then runs the monitors when one
  // was removed. For a lasting condition that ends (a folder that comes back).
  void RemoveError(const std::string& option, const std::string& message);

  // Stores the value and runs the monitors, unless the stored value (empty text for an
  // absent key) already equals it; so an absent key set to empty text stays absent.
  void SetValue(const std::string& key, std::string value);

  // The value, or nothing when the key was never set.
  std::optional<std::string> Value(const std::string& key) const;
  // The child of that name, or null.
  std::shared_ptr<State> Child(const std::string& name) const;

  // Adds a callback that runs (as a task) after every change of this node; changes of
  // children run only the children's monitors.
  void RegisterMonitor(Monitor monitor);

  // A deep copy of this node and its subtree that later changes never alter. Each node is
  // copied under its own read lock. Texts that are not valid UTF-8 are copied with U+FFFD
  // in place of the bad bytes, since the message's string fields must hold UTF-8.
  ::protobuf::StateSnapshot Snapshot() const;

 private:
  // Starts each monitor as a task. Called after the lock is released.
  static void Notify(std::vector<Monitor> monitors);

  mutable std::shared_mutex mutex_;
  const std::string name_;
  std::map<std::string, std::shared_ptr<State>> children_;
  std::vector<::protobuf::StateError> errors_;
  std::map<std::string, std::string> values_;
  std::vector<Monitor> monitors_;
};

// The JSON form of a snapshot: one object per node with "name", "errors" (objects with
// "option", "message", "cause"), "values" and "children"; keys sorted, and a key whose
// value is empty (text, list or object) left out.
std::string SnapshotJSON(const ::protobuf::StateSnapshot& snapshot);

}  // namespace state
