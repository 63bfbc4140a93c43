#pragma once
// The service side: inside a task service process, one VeskTaskService per connection. It
// starts the bundle's auxiliary executable as a child with three pipes and an environment of
// exactly `vesk_framework_task_identifier=<UUID>`, hands the client the pipe ends, reports
// launch and termination, answers each launch request when the child ends, and terminates
// children on request and when the connection goes away.
//
// Everything runs on the main thread (its event loop watches the children), so a child's
// termination report always follows its launch report.
#include <QObject>
#include <QString>
#include <QUuid>
#include <memory>
#include <mutex>
#include <vector>

#include "VeskTask/VeskTaskServiceProtocol.hpp"
#include "ipc/connection.hpp"
#include "ipc/listener.hpp"
#include "process/child.hpp"

// One running child.
class VeskTaskSession {
 public:
  VeskTaskSession(std::shared_ptr<process::Child> task, const QUuid& identifier);

  QUuid identifier() const { return identifier_; }
  const std::shared_ptr<process::Child>& task() const { return task_; }
  process::FileHandle standardInput() const { return standard_input_; }
  process::FileHandle standardOutput() const { return standard_output_; }
  process::FileHandle standardError() const { return standard_error_; }
  void setHandles(process::FileHandle input, process::FileHandle output, process::FileHandle error);

  // Sends the child SIGTERM; its own handling decides how fast it ends.
  void terminate();

 private:
  QUuid identifier_;
  std::shared_ptr<process::Child> task_;
  process::FileHandle standard_input_;
  process::FileHandle standard_output_;
  process::FileHandle standard_error_;
};

class VeskTaskService : public VeskTaskServiceProtocol, public std::enable_shared_from_this<VeskTaskService> {
 public:
  VeskTaskService();
  // Terminates every session.
  ~VeskTaskService() override;

  std::vector<std::shared_ptr<VeskTaskSession>> sessions() const;
  std::weak_ptr<ipc::Connection> xpcConnection() const;
  void setXpcConnection(std::weak_ptr<ipc::Connection> connection);

  void taskWithExecutable(const QString& executable, const QStringList& arguments, const QUuid& identifier,
                          Reply reply) override;
  void terminateTaskWithIdentifier(const QUuid& identifier, Reply reply) override;
  void terminateAll();
  std::shared_ptr<VeskTaskSession> sessionWithIdentifier(const QUuid& identifier) const;
  void addSession(std::shared_ptr<VeskTaskSession> session);
  void removeSessionWithIdentifier(const QUuid& identifier);

  // Children started and not yet ended (with or without a session).
  int runningChildren() const;
  // Called on the main thread whenever a child has ended.
  void setChildEndedHandler(std::function<void()> handler);

 private:
  struct PendingReply;
  void watchTermination(std::shared_ptr<process::Child> child, const QUuid& identifier,
                        std::shared_ptr<PendingReply> pending);
  foundation::Error makeError(const QString& key, qint64 code, const foundation::Error& underlying = {}) const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<VeskTaskSession>> sessions_;
  std::weak_ptr<ipc::Connection> xpc_connection_;
  int running_children_ = 0;
  std::function<void()> child_ended_handler_;
};

// Accepts every connection and gives it a VeskTaskService.
class VeskTaskServiceDelegate {
 public:
  bool listenerShouldAcceptNewConnection(ipc::Listener& listener, const std::shared_ptr<ipc::Connection>& newConnection);
  // The service of the accepted connection (null before one was accepted).
  std::shared_ptr<VeskTaskService> service() const { return service_; }
  std::shared_ptr<ipc::Connection> connection() const { return connection_; }

 private:
  std::shared_ptr<VeskTaskService> service_;
  std::shared_ptr<ipc::Connection> connection_;
};
