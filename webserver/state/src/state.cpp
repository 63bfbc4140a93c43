/*
 * Keeps one node's values, errors and children and turns changes into monitor tasks. Adopt,
 * AppendError, RemoveError and SetValue alter the data and copy the monitor list under one write
 * lock, then pass the copy to Notify. Snapshot goes down the subtree node by node, so a change
 * made meanwhile may show in one node and not in another.
 */
#include "state/state.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/line_writer.hpp"
#include "platform/tasks.hpp"
#include "platform/utf8.hpp"

namespace state {

State::State(std::string name) : name_(std::move(name)) {}

void State::Notify(std::vector<Monitor> monitors) {
  for (auto& monitor : monitors) platform::Go(std::move(monitor));
}

void State::Adopt(std::shared_ptr<State> child) {
  // The child must not be null, and longer cycles must be kept out by the caller: Snapshot would
  // recurse through them without end.
  if (child.get() == this) {
    platform::WriteErrorLine("State trying to Adopt() self.");
    std::abort();
  }
  std::vector<Monitor> monitors;
  {
    std::unique_lock lock(mutex_);
    // This reference stays valid after the move below, because the map entry then keeps the child
    // alive.
    const std::string& name = child->Name();
    children_[name] = std::move(child);
    monitors = monitors_;
  }
  Notify(std::move(monitors));
}

void State::AppendError(std::string option, std::string message, const platform::Error& cause) {
  ::protobuf::StateError error;
  error.set_option(std::move(option));
  error.set_message(std::move(message));
  if (cause) error.set_cause(cause.text());
  std::vector<Monitor> monitors;
  {
    std::unique_lock lock(mutex_);
    // Equal errors pile up side by side; one RemoveError call takes them all out.
    errors_.push_back(std::move(error));
    monitors = monitors_;
  }
  Notify(std::move(monitors));
}

void State::RemoveError(const std::string& option, const std::string& message) {
  std::vector<Monitor> monitors;
  {
    std::unique_lock lock(mutex_);
    const auto before = errors_.size();
    std::erase_if(errors_, [&](const ::protobuf::StateError& error) {
      return error.option() == option && error.message() == message;
    });
    if (errors_.size() == before) return;
    monitors = monitors_;
  }
  Notify(std::move(monitors));
}

void State::SetValue(const std::string& key, std::string value) {
  std::vector<Monitor> monitors;
  {
    std::unique_lock lock(mutex_);
    auto it = values_.find(key);
    // Both branches yield a temporary string, a copy of the stored text or an empty one, which the
    // const reference keeps alive.
    const std::string& current = it == values_.end() ? std::string() : it->second;
    if (current == value) return;
    values_[key] = std::move(value);
    monitors = monitors_;
  }
  Notify(std::move(monitors));
}

std::optional<std::string> State::Value(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<State> State::Child(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = children_.find(name);
  return it == children_.end() ? nullptr : it->second;
}

// A monitor stays as long as the node, so one that holds a shared pointer to the node's owner
// would keep both alive.
void State::RegisterMonitor(Monitor monitor) {
  std::unique_lock lock(mutex_);
  monitors_.push_back(std::move(monitor));
}

::protobuf::StateSnapshot State::Snapshot() const {
  ::protobuf::StateSnapshot snapshot;
  // Shared pointers keep a child alive for the copy even if Adopt replaces it meanwhile.
  std::vector<std::shared_ptr<State>> children;
  {
    std::shared_lock lock(mutex_);
    snapshot.set_name(platform::ToValidUTF8(name_));
    for (const auto& error : errors_) {
      auto* copy = snapshot.add_errors();
      copy->set_option(platform::ToValidUTF8(error.option()));
      copy->set_message(platform::ToValidUTF8(error.message()));
      copy->set_cause(platform::ToValidUTF8(error.cause()));
    }
    auto& values = *snapshot.mutable_values();
    for (const auto& [key, value] : values_) {
      // Keys that differ only in bad bytes merge here, and the last in map order wins: "a\xFE" and
      // "a\xFF" leave one entry with the value of "a\xFF".
      values[platform::ToValidUTF8(key)] = platform::ToValidUTF8(value);
    }
    children.reserve(children_.size());
    for (const auto& [name, child] : children_) children.push_back(child);
  }
  // Children are copied after this node's lock is released: a node's lock is never held
  // while another one is taken.
  auto& out = *snapshot.mutable_children();
  for (const auto& child : children) {
    out[platform::ToValidUTF8(child->Name())] = child->Snapshot();
  }
  return snapshot;
}

}  // namespace state
