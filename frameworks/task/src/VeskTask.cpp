#include "VeskTask/VeskTask.hpp"

#include <poll.h>

#include <cerrno>

#include "platform/logger.hpp"

VeskTask::VeskTask() : identifier_(QUuid::createUuid()) {}

VeskTask::~VeskTask() = default;

qint64 VeskTask::processIdentifier() const {
  std::lock_guard lock(mutex_);
  return process_identifier_;
}

qint64 VeskTask::terminationStatus() const {
  std::lock_guard lock(mutex_);
  return termination_status_;
}

bool VeskTask::terminationPending() const {
  std::lock_guard lock(mutex_);
  return termination_pending_;
}

void VeskTask::setTerminationPending(bool terminationPending) {
  std::lock_guard lock(mutex_);
  termination_pending_ = terminationPending;
}

process::FileHandle VeskTask::standardInput() const {
  std::lock_guard lock(mutex_);
  return standard_input_;
}

process::FileHandle VeskTask::standardOutput() const {
  std::lock_guard lock(mutex_);
  return standard_output_;
}

process::FileHandle VeskTask::standardError() const {
  std::lock_guard lock(mutex_);
  return standard_error_;
}

std::shared_ptr<VeskTaskFileHandleLineReader> VeskTask::outputLineReader() const {
  std::lock_guard lock(mutex_);
  return output_line_reader_;
}

std::shared_ptr<VeskTaskFileHandleLineReader> VeskTask::errorLineReader() const {
  std::lock_guard lock(mutex_);
  return error_line_reader_;
}

std::shared_ptr<VeskTaskDelegate> VeskTask::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void VeskTask::setDelegate(std::weak_ptr<VeskTaskDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void VeskTask::didLaunchProcess(qint64 processIdentifier, process::FileHandle inputHandle,
                                process::FileHandle outputHandle, process::FileHandle errorHandle) {
  {
    std::lock_guard lock(mutex_);
    process_identifier_ = processIdentifier;
    standard_input_ = std::move(inputHandle);
    standard_output_ = outputHandle;
    standard_error_ = errorHandle;
  }
  // The readers' blocks hold the task: it lives until both pipes reach end of file.
  auto self = shared_from_this();
  auto output_reader = outputHandle ? std::make_shared<VeskTaskFileHandleLineReader>(
                                          outputHandle,
                                          [self](const process::FileHandle&, const QByteArray& line) {
                                            self->didReceiveStandardOut(line);
                                          })
                                    : nullptr;
  {
    std::lock_guard lock(mutex_);
    output_line_reader_ = output_reader;
  }
  auto error_reader = errorHandle ? std::make_shared<VeskTaskFileHandleLineReader>(
                                        errorHandle,
                                        [self](const process::FileHandle&, const QByteArray& line) {
                                          self->didReceiveStandardError(line);
                                        })
                                  : nullptr;
  std::lock_guard lock(mutex_);
  error_line_reader_ = error_reader;
}

namespace {

// Whether every writer of the pipe `handle` reads from has closed its end: what is left to
// read is then all in the pipe, and its reader reaches the end without anyone's help.
bool WritersGone(const process::FileHandle& handle) {
  if (!handle) return true;
  pollfd p{handle->get(), 0, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

void VeskTask::didTerminateProcess(qint64, qint64 terminationStatus) {
  std::shared_ptr<VeskTaskFileHandleLineReader> readers[2];
  process::FileHandle handles[2];
  {
    std::lock_guard lock(mutex_);
    termination_status_ = terminationStatus;
    process_identifier_ = 0;
    readers[0] = output_line_reader_;
    readers[1] = error_line_reader_;
    handles[0] = standard_output_;
    handles[1] = standard_error_;
  }
  // The delegate hears of the end after the program's last lines: a program that fails at
  // once has usually said why on its way out, and a later line would overwrite what the end
  // shows. A pipe whose writers have all closed holds the program's last lines: its reader
  // is waited for however long a crowded machine keeps it from running. One kept open by a
  // program it left behind holds the report back a moment at most.
  const auto deadline = std::chrono::steady_clock::now() + kOutputDrainLimit;
  for (int i = 0; i < 2; ++i) {
    if (!readers[i]) continue;
    if (WritersGone(handles[i])) {
      readers[i]->waitUntilDone();
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readers[i]->waitUntilDone(left)) break;
  }
  if (auto receiver = delegate()) receiver->taskDidTerminateWithStatus(this, terminationStatus);
}

void VeskTask::didReceiveStandardOut(const QByteArray& line) {
  if (line.isEmpty()) return;
  if (auto receiver = delegate()) receiver->taskDidReceiveStandardOut(this, line);
}

void VeskTask::didReceiveStandardError(const QByteArray& line) {
  if (line.isEmpty()) return;
  if (auto receiver = delegate()) receiver->taskDidReceiveStandardError(this, line);
}

void VeskTask::didEncounterError(const foundation::Error& error) {
  if (auto receiver = delegate()) {
    receiver->taskDidEncounterError(this, error);
  } else {
    platform::ErrorLogger().Print("[ERROR] vesk.framework.task: " + error.text().toStdString());
  }
}
