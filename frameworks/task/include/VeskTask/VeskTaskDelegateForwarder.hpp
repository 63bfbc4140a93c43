#pragma once
// A task's delegate on behalf of an object that no shared pointer owns (a document, a
// controller). Tasks hold their delegate weakly and call it from reader threads and the
// connection's queue, so such an object hands its tasks a forwarder instead of itself and
// detaches it before it goes:
//
//   forwarder_ = std::make_shared<VeskTaskDelegateForwarder>(this);
//   task->setDelegate(forwarder_);
//   ...
//   ~Owner() { forwarder_->detach(); }
//
// Lines and termination are forwarded under the forwarder's lock, so detach() waits for a
// call under way and none starts after it; the target must therefore not wait for the
// detaching thread inside those calls. Errors arrive on the main thread, where the target is
// detached too, and are forwarded without the lock.
#include <mutex>

#include "VeskTask/VeskTaskDelegate.hpp"

class VeskTaskDelegateForwarder : public VeskTaskDelegate {
 public:
  explicit VeskTaskDelegateForwarder(VeskTaskDelegate* target) : target_(target) {}

  // Stops forwarding; on the main thread, before the target is destroyed.
  void detach();

  void taskDidReceiveStandardOut(VeskTask* task, const QByteArray& line) override;
  void taskDidReceiveStandardError(VeskTask* task, const QByteArray& line) override;
  void taskDidEncounterError(VeskTask* task, const foundation::Error& error) override;
  void taskDidTerminateWithStatus(VeskTask* task, qint64 status) override;

 private:
  std::mutex mutex_;
  VeskTaskDelegate* target_;
};
