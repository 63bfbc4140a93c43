#include "platform/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/tasks.hpp"
#include "platform/timer.hpp"

namespace platform {

struct Context::State {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::string error;
  std::optional<TimePoint> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<Timer> timer;
  bool never_ends = false;

  // Ends the context once; callbacks start as tasks after the lock is released.
  void End(const std::string& why) {
    std::map<std::uint64_t, std::function<void()>> run;
    std::shared_ptr<Timer> spent;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      error = why;
      run.swap(callbacks);
      spent.swap(timer);
    }
    ended.notify_all();
    if (spent) spent->Stop();
    for (auto& [id, callback] : run) Go(std::move(callback));
  }
};

namespace {
// The parent keeps this callback, so it must not own the parent (or the child).
std::function<void()> EndWithParent(std::weak_ptr<Context::State> child, std::weak_ptr<Context::State> parent) {
  return [child, parent] {
    auto c = child.lock();
    auto p = parent.lock();
    if (!c) return;
    std::string why = kContextCanceled;
    if (p) {
      std::lock_guard lock(p->mutex);
      why = p->error;
    }
    c->End(why);
  };
}
}  // namespace

// Ties a new child to its parent. A parent that has already ended ends the child at once,
// with the parent's reason, so the child is never seen running.
std::uint64_t Context::Link(const Context& parent, const std::weak_ptr<State>& child) {
  if (parent.Done()) {
    if (auto c = child.lock()) c->End(parent.Err());
    return 0;
  }
  return parent.OnDone(EndWithParent(child, parent.state_));
}

Context Context::Background() {
  static std::shared_ptr<State> background = [] {
    auto state = std::make_shared<State>();
    state->never_ends = true;
    return state;
  }();
  return Context(background);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto state = std::make_shared<State>();
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline < deadline) deadline = *parent_deadline;
  state->deadline = deadline;
  std::weak_ptr<State> weak = state;
  auto link = Link(parent, weak);
  if (deadline <= Clock::now()) {
    // Already past: the child is over before anyone can look at it.
    state->End(kDeadlineExceeded);
  } else {
    auto timer = Timer::At(deadline, [weak] {
      if (auto s = weak.lock()) s->End(kDeadlineExceeded);
    });
    // The timer may fire (or the parent end) before we get here; End owns the field then.
    bool ended;
    {
      std::lock_guard lock(state->mutex);
      ended = state->done;
      if (!ended) state->timer = timer;
    }
    if (ended) timer->Stop();
  }
  CancelFunc cancel = [state, parent, link] {
    state->End(kContextCanceled);
    parent.RemoveOnDone(link);
  };
  return {Context(state), cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->deadline = parent.Deadline();
  std::weak_ptr<State> weak = state;
  auto link = Link(parent, weak);
  CancelFunc cancel = [state, parent, link] {
    state->End(kContextCanceled);
    parent.RemoveOnDone(link);
  };
  return {Context(state), cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

std::string Context::Err() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

std::optional<TimePoint> Context::Deadline() const {
  std::lock_guard lock(state_->mutex);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->done; });
}

bool Context::WaitFor(Duration span) const { return WaitUntil(Clock::now() + span); }

bool Context::WaitUntil(TimePoint when) const {
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_until(lock, when, [this] { return state_->done; });
}

std::uint64_t Context::OnDone(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->never_ends) return 0;
    if (!state_->done) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  Go(std::move(callback));
  return 0;
}

void Context::RemoveOnDone(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

}  // namespace platform
