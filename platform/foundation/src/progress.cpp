/*
 * Tracks work as completed units out of a total, and lets a share of the units be handed to a
 * child, so that progress forms a tree. A change is stored under the object's own mutex, then told
 * to its observers and passed up to the root, while cancellation travels down. A per-thread stack
 * of current objects lets new ones attach without being given a parent. Observers, handlers and
 * parents are called only after the mutex is released, since they may lock it again.
 */
#include "foundation/progress.hpp"

#include <algorithm>

namespace foundation {

namespace {

// The calling thread's stack of current progress objects.
struct CurrentEntry {
  std::shared_ptr<Progress> progress;
  qint64 pending = 0;
  // Decides who accounts for the pending units: the attached child when it finishes, or
  // resignCurrent() if there is none.
  bool child_attached = false;
};

std::vector<CurrentEntry>& CurrentStack() {
  // Per thread, so an object created on another thread does not attach to this thread's current
  // one.
  thread_local std::vector<CurrentEntry> stack;
  return stack;
}

}  // namespace

std::shared_ptr<Progress> Progress::WithTotalUnitCount(qint64 total) {
  auto progress = std::make_shared<Progress>(total);
  auto& stack = CurrentStack();
  // Only the first object created takes the pending units; later ones stay without a parent, or
  // the same units would count twice.
  if (!stack.empty() && !stack.back().child_attached) {
    stack.back().child_attached = true;
    stack.back().progress->addChild(progress, stack.back().pending);
  }
  return progress;
}

std::shared_ptr<Progress> Progress::Discrete(qint64 total) { return std::make_shared<Progress>(total); }

std::shared_ptr<Progress> Progress::Current() {
  auto& stack = CurrentStack();
  return stack.empty() ? nullptr : stack.back().progress;
}

Progress::Progress(qint64 total) : total_(total) {}

qint64 Progress::totalUnitCount() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void Progress::setTotalUnitCount(qint64 total) {
  {
    std::lock_guard lock(mutex_);
    if (total_ == total) return;
    total_ = total;
  }
  Notify({Key::kTotalUnitCount, Key::kFractionCompleted});
  // A new total can finish this object, and the parent must then collect its units.
  TellParent();
}

qint64 Progress::completedUnitCount() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void Progress::setCompletedUnitCount(qint64 completed) {
  {
    std::lock_guard lock(mutex_);
    if (completed_ == completed) return;
    completed_ = completed;
  }
  Notify({Key::kCompletedUnitCount, Key::kFractionCompleted});
  TellParent();
}

double Progress::FractionLocked() const {
  if (total_ <= 0 || completed_ < 0) return 0.0;
  double done = double(completed_);
  // With total 10, 2 units completed and a half-done child holding 4, the result is (2 + 4 * 0.5)
  // / 10 = 0.4. This locks each child while the parent is locked, so code holding a child's mutex
  // must never wait for the parent's.
  for (const Child& child : children_) done += double(child.pending) * child.progress->fractionCompleted();
  return std::clamp(done / double(total_), 0.0, 1.0);
}

double Progress::fractionCompleted() const {
  std::lock_guard lock(mutex_);
  return FractionLocked();
}

bool Progress::isIndeterminate() const {
  std::lock_guard lock(mutex_);
  return total_ < 0 || completed_ < 0;
}

bool Progress::isFinished() const {
  std::lock_guard lock(mutex_);
  // Partly done children do not count here; their units enter completed_ only when they finish. A
  // total of 0 never finishes.
  return total_ > 0 && completed_ >= total_;
}

// Stores a descriptive field and tells this object's observers if it changed. The parent is not
// told, as its fraction does not depend on these fields.
template <typename T>
void Progress::Set(T Progress::*field, const T& value, Key key) {
  {
    std::lock_guard lock(mutex_);
    if (this->*field == value) return;
    this->*field = value;
  }
  Notify({key});
}

QString Progress::localizedDescription() const {
  std::lock_guard lock(mutex_);
  return description_;
}
void Progress::setLocalizedDescription(const QString& text) {
  Set(&Progress::description_, text, Key::kLocalizedDescription);
}
QString Progress::localizedAdditionalDescription() const {
  std::lock_guard lock(mutex_);
  return additional_description_;
}
void Progress::setLocalizedAdditionalDescription(const QString& text) {
  Set(&Progress::additional_description_, text, Key::kLocalizedAdditionalDescription);
}
QString Progress::kind() const {
  std::lock_guard lock(mutex_);
  return kind_;
}
void Progress::setKind(const QString& kind) { Set(&Progress::kind_, kind, Key::kKind); }
QString Progress::fileOperationKind() const {
  std::lock_guard lock(mutex_);
  return file_operation_kind_;
}
void Progress::setFileOperationKind(const QString& kind) {
  Set(&Progress::file_operation_kind_, kind, Key::kFileOperationKind);
}
QUrl Progress::fileURL() const {
  std::lock_guard lock(mutex_);
  return file_url_;
}
void Progress::setFileURL(const QUrl& url) { Set(&Progress::file_url_, url, Key::kFileURL); }
std::optional<qint64> Progress::fileTotalCount() const {
  std::lock_guard lock(mutex_);
  return file_total_count_;
}
void Progress::setFileTotalCount(std::optional<qint64> count) {
  Set(&Progress::file_total_count_, count, Key::kFileTotalCount);
}
std::optional<qint64> Progress::fileCompletedCount() const {
  std::lock_guard lock(mutex_);
  return file_completed_count_;
}
void Progress::setFileCompletedCount(std::optional<qint64> count) {
  Set(&Progress::file_completed_count_, count, Key::kFileCompletedCount);
}

void Progress::addChild(const std::shared_ptr<Progress>& child, qint64 pendingUnitCount) {
  if (!child || child.get() == this) return;
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    // Read under the same lock that adds the child: a concurrent cancel() either finds the child
    // in its copy of the list or has already set the flag seen here.
    cancelled = cancelled_;
    children_.push_back(Child{child, pendingUnitCount});
  }
  {
    std::lock_guard lock(child->mutex_);
    // The parent owns the child and the child refers back weakly, so the two do not keep each
    // other alive.
    child->parent_ = weak_from_this();
  }
  if (cancelled) child->cancel();
  // A child that is done already counts at once.
  child->TellParent();
}

void Progress::becomeCurrentWithPendingUnitCount(qint64 units) {
  CurrentStack().push_back(CurrentEntry{shared_from_this(), units, false});
}

void Progress::resignCurrent() {
  auto& stack = CurrentStack();
  // Calls must nest: only the innermost current object of the calling thread can resign, and any
  // other call does nothing.
  if (stack.empty() || stack.back().progress.get() != this) return;
  // The entry's shared pointer keeps this object alive until the end of the call.
  CurrentEntry entry = std::move(stack.back());
  stack.pop_back();
  // Work done without a child of its own (nothing reported progress) counts as done now.
  if (!entry.child_attached) {
    qint64 completed;
    {
      std::lock_guard lock(mutex_);
      completed = completed_ + entry.pending;
    }
    setCompletedUnitCount(completed);
  }
}

void Progress::TellParent() {
  std::shared_ptr<Progress> parent;
  {
    std::lock_guard lock(mutex_);
    // The lock ends before the parent is called, because ChildChanged takes the parent's mutex and
    // the fraction is computed in the order parent, then child.
    parent = parent_.lock();
  }
  if (parent) parent->ChildChanged(this);
}

void Progress::ChildChanged(const Progress* child) {
  bool finished = child->isFinished();
  bool completed_changed = false;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(children_.begin(), children_.end(),
                              [child](const Child& entry) { return entry.progress.get() == child; });
    // A child that already finished has been removed, so telling the parent again adds nothing.
    if (found == children_.end()) return;
    if (finished) {
      // The child's share moves into completed_ and the child leaves the list, which keeps the
      // fraction from counting it twice. With 2 units completed and 4 pending, completed_ becomes
      // 6.
      completed_ += found->pending;
      completed_changed = true;
      children_.erase(found);
    }
  }
  if (completed_changed) {
    Notify({Key::kCompletedUnitCount, Key::kFractionCompleted});
  } else {
    Notify({Key::kFractionCompleted});
  }
  TellParent();
}

bool Progress::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Progress::cancel() {
  std::function<void()> handler;
  std::vector<Child> children;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taken out under the lock, so the handler runs at most once and whatever it captured is
    // released afterwards.
    handler = std::move(cancellation_handler_);
    cancellation_handler_ = nullptr;
    // A copy, because children may finish and leave the list while they are being cancelled.
    children = children_;
  }
  Notify({Key::kCancelled});
  if (handler) handler();
  for (const Child& child : children) child.progress->cancel();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock, so a handler set during cancel() is either stored in time to be
    // taken there or run at once below.
    if (!cancelled_) {
      cancellation_handler_ = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

int Progress::addObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  int token = next_token_++;
  observers_[token] = std::move(observer);
  return token;
}

void Progress::removeObserver(int token) {
  std::lock_guard lock(mutex_);
  // A notification already under way works on copies, so a removed observer can still be called by
  // it.
  observers_.erase(token);
}

void Progress::Notify(std::initializer_list<Key> keys) {
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mutex_);
    if (observers_.empty()) return;
    // Copied so that observers run unlocked, on the thread that made the change, and may read this
    // object or add and remove observers.
    for (auto& [token, observer] : observers_) observers.push_back(observer);
  }
  for (Key key : keys) {
    for (auto& observer : observers) observer(key);
  }
}

}  // namespace foundation
