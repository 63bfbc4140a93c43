/*
 * Keeps undo and redo steps as groups of callbacks and counts how far the state is from the last
 * save. registerUndo collects actions in open_, and closeGroup moves them to undo_stack_ when the
 * explicit group ends or the event loop runs the queued close. undo and redo take a step off one
 * stack through replay, and what its actions register meanwhile becomes the step on the other
 * stack. Methods that change visible state take a snapshot first and pass it to announce, which
 * signals only the differences.
 */
#include "foundation/undo_manager.hpp"

#include <QMetaObject>

namespace foundation {

UndoManager::UndoManager(QObject* parent) : QObject(parent) {}

UndoManager::~UndoManager() = default;

UndoManager::Snapshot UndoManager::snapshot() const {
  return {canUndo(), canRedo(), undoActionName(), redoActionName(), changesSinceSave()};
}

void UndoManager::announce(const Snapshot& before) {
  const Snapshot now = snapshot();
  if (now.canUndo != before.canUndo) emit canUndoChanged(now.canUndo);
  if (now.canRedo != before.canRedo) emit canRedoChanged(now.canRedo);
  if (now.undoName != before.undoName) emit undoActionNameChanged(now.undoName);
  if (now.redoName != before.redoName) emit redoActionNameChanged(now.redoName);
  if (now.changes != before.changes) emit changesSinceSaveChanged(now.changes);
}

void UndoManager::registerUndo(QObject* target, std::function<void()> action) {
  if (disabled_ > 0 || !action) return;
  // The flag tells an action that never had a target from one whose target has since gone; replay
  // runs the first and skips the second.
  Action entry{target != nullptr, target, std::move(action)};
  if (recording_) {
    // Registered by an undo (or redo) step that is running: it becomes the opposite step.
    recording_->actions.append(std::move(entry));
    return;
  }
  const Snapshot before = snapshot();
  // Outside any group, the first action opens one for the rest of the event-loop turn, so actions
  // registered together undo as one step. The generation lets the queued close see that its group
  // was closed earlier, by undo() for example, and do nothing.
  if (level_ == 0) {
    level_ = 1;
    turn_group_ = true;
    const quint64 generation = ++turn_generation_;
    QMetaObject::invokeMethod(
        this, [this, generation] { if (generation == turn_generation_) closeTurnGroup(); }, Qt::QueuedConnection);
  }
  if (open_.actions.isEmpty()) {
    // A new step: the redo steps can no longer be reached, nor can a saved state among them.
    if (change_count_ < saved_count_) saved_unreachable_ = true;
    redo_stack_.clear();
    ++change_count_;
  }
  open_.actions.append(std::move(entry));
  announce(before);
}

void UndoManager::beginUndoGrouping() { ++level_; }

void UndoManager::endUndoGrouping() {
  if (level_ == 0) return;
  if (--level_ > 0) return;
  const Snapshot before = snapshot();
  closeGroup();
  announce(before);
}

// Announcing is left to the callers. Raising the generation makes a pending queued close stale,
// and a group without actions leaves no step behind.
void UndoManager::closeGroup() {
  level_ = 0;
  turn_group_ = false;
  ++turn_generation_;
  if (!open_.actions.isEmpty()) undo_stack_.append(std::move(open_));
  open_ = Group();
}

void UndoManager::closeTurnGroup() {
  if (!turn_group_) return;
  if (level_ > 1) {
    // An explicit group is still open inside the turn's group: close when it has ended.
    const quint64 generation = turn_generation_;
    QMetaObject::invokeMethod(
        this, [this, generation] { if (generation == turn_generation_) closeTurnGroup(); }, Qt::QueuedConnection);
    return;
  }
  const Snapshot before = snapshot();
  closeGroup();
  announce(before);
}

void UndoManager::undo() {
  if (undoing_ || redoing_) return;
  // The turn's group may be closed early, so an action can be undone in the turn that registered
  // it; an open explicit group makes undo do nothing.
  if (level_ == 1 && turn_group_) {
    closeGroup();
  } else if (level_ > 0) {
    return;
  }
  replay(undo_stack_, redo_stack_, undoing_, -1);
}

void UndoManager::redo() {
  if (undoing_ || redoing_ || level_ > 0) return;
  replay(redo_stack_, undo_stack_, redoing_, +1);
}

// Runs the actions last to first with recording_ set, so registerUndo and setActionName write to
// the opposite step instead of open_. If the actions register nothing, the other stack gains
// nothing, yet the count still moves: saved at 3, an undo gives 2 and one change, and a redo
// returns to 3 and none.
void UndoManager::replay(QList<Group>& from, QList<Group>& to, bool& flag, qint64 countChange) {
  if (from.isEmpty()) return;
  const Snapshot before = snapshot();
  Group step = from.takeLast();
  Group recorded;
  recorded.name = step.name;
  recording_ = &recorded;
  flag = true;
  for (auto it = step.actions.crbegin(); it != step.actions.crend(); ++it) {
    if (it->targeted && !it->target) continue;
    it->run();
  }
  flag = false;
  recording_ = nullptr;
  if (!recorded.actions.isEmpty()) to.append(std::move(recorded));
  change_count_ += countChange;
  announce(before);
}

bool UndoManager::canUndo() const { return !undo_stack_.isEmpty() || !open_.actions.isEmpty(); }

bool UndoManager::canRedo() const { return !redo_stack_.isEmpty(); }

void UndoManager::setActionName(const QString& name) {
  if (recording_) {
    recording_->name = name;
    return;
  }
  const Snapshot before = snapshot();
  if (level_ > 0) {
    // A name set before the group's first action waits in open_ and is lost if the group ends
    // empty.
    open_.name = name;
  } else if (!undo_stack_.isEmpty()) {
    undo_stack_.last().name = name;
  }
  announce(before);
}

QString UndoManager::undoActionName() const {
  if (!open_.actions.isEmpty()) return open_.name;
  return undo_stack_.isEmpty() ? QString() : undo_stack_.last().name;
}

QString UndoManager::redoActionName() const { return redo_stack_.isEmpty() ? QString() : redo_stack_.last().name; }

void UndoManager::disableUndoRegistration() { ++disabled_; }

void UndoManager::enableUndoRegistration() {
  if (disabled_ > 0) --disabled_;
}

void UndoManager::removeAllActions() {
  const Snapshot before = snapshot();
  undo_stack_.clear();
  redo_stack_.clear();
  open_ = Group();
  level_ = 0;
  turn_group_ = false;
  ++turn_generation_;
  // The count stays, but with the steps gone no undo or redo can lead back to a saved state that
  // differs from the present one.
  if (change_count_ != saved_count_) saved_unreachable_ = true;
  announce(before);
}

void UndoManager::removeAllActionsWithTarget(QObject* target) {
  if (!target) return;
  const Snapshot before = snapshot();
  auto strip = [target](Group& group) {
    // Actions of targets that are gone would only be skipped: they go as well.
    group.actions.removeIf([target](const Action& action) {
      return action.targeted && (!action.target || action.target == target);
    });
  };
  auto stripAll = [&](QList<Group>& stack) {
    for (Group& group : stack) strip(group);
    stack.removeIf([](const Group& group) { return group.actions.isEmpty(); });
  };
  stripAll(undo_stack_);
  stripAll(redo_stack_);
  strip(open_);
  announce(before);
}

qint64 UndoManager::changesSinceSave() const {
  const qint64 difference = change_count_ - saved_count_;
  // Saved at 3, undone to 1, then two new steps: the count is 3 again though the state is not the
  // saved one, so 1 is reported rather than 0.
  if (saved_unreachable_) return difference == 0 ? 1 : qAbs(difference);
  return qAbs(difference);
}

void UndoManager::markSaved() {
  const Snapshot before = snapshot();
  saved_count_ = change_count_;
  saved_unreachable_ = false;
  announce(before);
}

}  // namespace foundation
