/*
 * Passes a task's delegate calls on to a target until detach() cuts it off; from then on new calls
 * do nothing.
 */
#include "VeskTask/VeskTaskDelegateForwarder.hpp"

// Waits for an output or termination call in progress, since those hold the same lock while the
// target runs.
void VeskTaskDelegateForwarder::detach() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

void VeskTaskDelegateForwarder::taskDidReceiveStandardOut(VeskTask* task, const QByteArray& line) {
  std::lock_guard lock(mutex_);
  if (target_) target_->taskDidReceiveStandardOut(task, line);
}

void VeskTaskDelegateForwarder::taskDidReceiveStandardError(VeskTask* task, const QByteArray& line) {
  std::lock_guard lock(mutex_);
  if (target_) target_->taskDidReceiveStandardError(task, line);
}

void VeskTaskDelegateForwarder::taskDidTerminateWithStatus(VeskTask* task, qint64 status) {
  std::lock_guard lock(mutex_);
  if (target_) target_->taskDidTerminateWithStatus(task, status);
}

void VeskTaskDelegateForwarder::taskDidEncounterError(VeskTask* task, const foundation::Error& error) {
  VeskTaskDelegate* target = nullptr;
  {
    std::lock_guard lock(mutex_);
    target = target_;
  }
  // Called after the lock is released, so a target that is slow over an error does not hold up
  // output lines.
  if (target) target->taskDidEncounterError(task, error);
}
