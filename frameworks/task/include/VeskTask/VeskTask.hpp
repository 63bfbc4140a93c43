#pragma once
// One run of an auxiliary executable, as the host sees it. Made with std::make_shared (its
// readers hold it until both pipes reach end of file). Launched once: a new run needs a new
// task, with a new identifier.
//
// Subclasses override the hooks and call the inherited ones for what they do not handle.
#include <QByteArray>
#include <QUuid>
#include <chrono>
#include <memory>
#include <mutex>

#include "VeskTask/VeskTaskDelegate.hpp"
#include "VeskTask/VeskTaskFileHandleLineReader.hpp"
#include "foundation/error.hpp"
#include "process/unique_fd.hpp"

class VeskTask : public std::enable_shared_from_this<VeskTask> {
 public:
  // A new random identifier; everything else zero or empty.
  VeskTask();
  virtual ~VeskTask();
  VeskTask(const VeskTask&) = delete;
  VeskTask& operator=(const VeskTask&) = delete;

  // The key of the task in its controller's list and on the wire.
  QUuid identifier() const { return identifier_; }
  // The running child's process id; 0 before launch and after termination.
  qint64 processIdentifier() const;
  // The status reported at termination; 0 until then.
  qint64 terminationStatus() const;
  // Set by the controller's terminateTask; errors of such a task are dropped.
  bool terminationPending() const;
  void setTerminationPending(bool terminationPending);
  // The child's pipes: write end of standard input (kept, never written here), read ends
  // of standard output and standard error.
  process::FileHandle standardInput() const;
  process::FileHandle standardOutput() const;
  process::FileHandle standardError() const;
  std::shared_ptr<VeskTaskFileHandleLineReader> outputLineReader() const;
  std::shared_ptr<VeskTaskFileHandleLineReader> errorLineReader() const;
  // The receiver of lines, errors and termination; not owned.
  std::shared_ptr<VeskTaskDelegate> delegate() const;
  void setDelegate(std::weak_ptr<VeskTaskDelegate> delegate);

  // Hooks, called by the controller.
  // Stores the process id and the three handles, then starts a reader on standard output
  // (lines to didReceiveStandardOut) and one on standard error (didReceiveStandardError).
  virtual void didLaunchProcess(qint64 processIdentifier, process::FileHandle inputHandle,
                                process::FileHandle outputHandle, process::FileHandle errorHandle);
  // Stores the status, sets the process id to 0, tells the delegate.
  virtual void didTerminateProcess(qint64 processIdentifier, qint64 terminationStatus);
  // Hands a non-empty line to the delegate; drops an empty one.
  virtual void didReceiveStandardOut(const QByteArray& line);
  virtual void didReceiveStandardError(const QByteArray& line);
  // Hands the error to the delegate, or logs it when there is none.
  virtual void didEncounterError(const foundation::Error& error);

 private:
  // How long the end of a program waits for its pipes to close before it is reported anyway.
  static constexpr std::chrono::milliseconds kOutputDrainLimit{1000};
  const QUuid identifier_;
  mutable std::mutex mutex_;
  qint64 process_identifier_ = 0;
  qint64 termination_status_ = 0;
  bool termination_pending_ = false;
  process::FileHandle standard_input_;
  process::FileHandle standard_output_;
  process::FileHandle standard_error_;
  std::shared_ptr<VeskTaskFileHandleLineReader> output_line_reader_;
  std::shared_ptr<VeskTaskFileHandleLineReader> error_line_reader_;
  std::weak_ptr<VeskTaskDelegate> delegate_;
};
