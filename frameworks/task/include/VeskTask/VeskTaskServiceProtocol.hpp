#pragma once
// The contract between a host's task controller and a task service, and its form on an
// ipc::Connection: each method travels under its full selector text.
//
// Client to service (VeskTaskServiceProtocol), each with one reply: an error or none.
//   "taskWithExecutable:arguments:identifier:withReply:"  [executable, [arguments], uuid]
//       answered when the child has ended, or at once when none could be started
//   "terminateTaskWithIdentifier:withReply:"              [uuid]  answered at once
// Service to client (VeskTaskServiceProgressProtocol), one-way:
//   "taskWithIdentifier:didLaunchProcess:inputHandle:outputHandle:errorHandle:"
//       [uuid, pid, stdin write end, stdout read end, stderr read end]  (descriptors)
//   "taskWithIdentifier:didTerminateProcess:terminationStatus:"  [uuid, pid, status]
// A reply is [error] with the error as ipc::EncodeError gives it (null for none).
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <memory>

#include "foundation/error.hpp"
#include "ipc/connection.hpp"
#include "process/unique_fd.hpp"

class VeskTaskServiceProtocol {
 public:
  using Reply = std::function<void(const foundation::Error& error)>;
  virtual ~VeskTaskServiceProtocol() = default;
  virtual void taskWithExecutable(const QString& executable, const QStringList& arguments, const QUuid& identifier,
                                  Reply reply) = 0;
  virtual void terminateTaskWithIdentifier(const QUuid& identifier, Reply reply) = 0;
};

class VeskTaskServiceProgressProtocol {
 public:
  virtual ~VeskTaskServiceProgressProtocol() = default;
  virtual void taskWithIdentifierDidLaunchProcess(const QUuid& identifier, qint64 processIdentifier,
                                                  process::FileHandle inputHandle, process::FileHandle outputHandle,
                                                  process::FileHandle errorHandle) = 0;
  virtual void taskWithIdentifierDidTerminateProcess(const QUuid& identifier, qint64 processIdentifier,
                                                     qint64 terminationStatus) = 0;
};

namespace VeskTaskWire {

inline const QString kLaunchSelector = QStringLiteral("taskWithExecutable:arguments:identifier:withReply:");
inline const QString kTerminateSelector = QStringLiteral("terminateTaskWithIdentifier:withReply:");
inline const QString kDidLaunchSelector =
    QStringLiteral("taskWithIdentifier:didLaunchProcess:inputHandle:outputHandle:errorHandle:");
inline const QString kDidTerminateSelector =
    QStringLiteral("taskWithIdentifier:didTerminateProcess:terminationStatus:");

// Exports `object` on `connection` (held by the connection's handlers).
void ExportService(ipc::Connection& connection, std::shared_ptr<VeskTaskServiceProtocol> object);
// Exports `object` (not held: it must outlive the connection's handlers).
void ExportProgress(ipc::Connection& connection, VeskTaskServiceProgressProtocol* object);

// Calls on the other end, each failure of the connection going to `errorHandler` (on the
// connection's queue), as a remote proxy with an error handler does.
class ServiceProxy final : public VeskTaskServiceProtocol {
 public:
  ServiceProxy(std::shared_ptr<ipc::Connection> connection, ipc::Connection::ErrorHandler errorHandler);
  void taskWithExecutable(const QString& executable, const QStringList& arguments, const QUuid& identifier,
                          Reply reply) override;
  void terminateTaskWithIdentifier(const QUuid& identifier, Reply reply) override;

 private:
  std::shared_ptr<ipc::Connection> connection_;
  ipc::Connection::ErrorHandler error_handler_;
};

class ProgressProxy final : public VeskTaskServiceProgressProtocol {
 public:
  explicit ProgressProxy(std::shared_ptr<ipc::Connection> connection);
  void taskWithIdentifierDidLaunchProcess(const QUuid& identifier, qint64 processIdentifier,
                                          process::FileHandle inputHandle, process::FileHandle outputHandle,
                                          process::FileHandle errorHandle) override;
  void taskWithIdentifierDidTerminateProcess(const QUuid& identifier, qint64 processIdentifier,
                                             qint64 terminationStatus) override;

 private:
  std::shared_ptr<ipc::Connection> connection_;
};

}  // namespace VeskTaskWire
