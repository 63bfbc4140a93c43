#pragma once
// Receiver of a task's lines, errors and termination. Every method is optional: the
// defaults ignore lines and termination, and log errors as "[ERROR] vesk.framework.task: …".
//
// Threads: lines arrive on the readers' threads (standard output and standard error are not
// ordered with respect to each other or to the termination), termination on the task
// controller's connection queue, errors on the main thread. Hop to the main thread before
// touching interface state.
#include <QByteArray>
#include <QtGlobal>

#include "foundation/error.hpp"

class VeskTask;

class VeskTaskDelegate {
 public:
  virtual ~VeskTaskDelegate() = default;
  // One non-empty line of the child's standard output, newline character included.
  virtual void taskDidReceiveStandardOut(VeskTask* task, const QByteArray& line);
  // One non-empty line of standard error.
  virtual void taskDidReceiveStandardError(VeskTask* task, const QByteArray& line);
  // A launch, service or connection error of the task.
  virtual void taskDidEncounterError(VeskTask* task, const foundation::Error& error);
  // The child has ended with `status` (its exit status, or the signal that ended it).
  virtual void taskDidTerminateWithStatus(VeskTask* task, qint64 status);
};
