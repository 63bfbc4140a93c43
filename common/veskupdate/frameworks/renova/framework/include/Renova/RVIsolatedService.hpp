#pragma once
// The framework's link to one isolated service: one connection, made for one call and
// released after it, with the progress of that call's tasks kept by task identifier.
//
//   auto link = RVIsolatedService::service(RVIsolatedServiceKeyDownload);
//   QUuid task = QUuid::createUuid();
//   auto progress = link->progressForIdentifier(task);  // child of the current progress
//   foundation::Error error;
//   link->syncWithErrorHandler<RVIsolatedDownloadProtocol>([&](const foundation::Error& e) { error = e; })
//       ->dataWithContentsOfRequest(request, task, [&](const QByteArray& data, const foundation::Error& e) {...});
//
// The service's name is read from the framework's information list under the key; the
// service program is started when the first message goes out. The service's progress
// callbacks (RVIsolatedServiceProtocol) arrive on the connection's queue and all come before
// the reply of the call that carried the identifier. A service that stays silent longer than
// the quiet limit ends a synchronous call with ipc::kConnectionTimedOut; one that crashes
// ends it with ipc::kConnectionInterrupted. Releasing the link invalidates its connection.
#include <QHash>
#include <QString>
#include <QUuid>
#include <chrono>
#include <memory>
#include <mutex>

#include "Renova/RVIsolatedProtocols.hpp"
#include "foundation/bundle.hpp"
#include "foundation/progress.hpp"
#include "ipc/connection.hpp"

class RVIsolatedService final : public RVIsolatedServiceProtocol,
                                public std::enable_shared_from_this<RVIsolatedService> {
 public:
  using ErrorHandler = ipc::Connection::ErrorHandler;

  // A link to the service that the framework's information list names under `key`. A key
  // the list lacks gives a link whose calls fail with ipc::kConnectionInvalid.
  static std::shared_ptr<RVIsolatedService> service(const QString& key);
  ~RVIsolatedService() override;
  RVIsolatedService(const RVIsolatedService&) = delete;
  RVIsolatedService& operator=(const RVIsolatedService&) = delete;

  // A proxy for `Protocol` whose methods return only after their reply or `errorHandler`
  // has run (both on the calling thread). Never call it on the connection's queue.
  template <class Protocol>
  std::shared_ptr<Protocol> syncWithErrorHandler(ErrorHandler errorHandler) {
    return std::make_shared<typename RVIsolatedWire::ProxyOf<Protocol>::Type>(
        service_, std::move(errorHandler), RVIsolatedWire::CallMode{true, quietLimit()});
  }
  // A proxy whose replies and errors run on the connection's queue.
  template <class Protocol>
  std::shared_ptr<Protocol> asyncWithErrorHandler(ErrorHandler errorHandler) {
    return std::make_shared<typename RVIsolatedWire::ProxyOf<Protocol>::Type>(
        service_, std::move(errorHandler), RVIsolatedWire::CallMode{false, std::nullopt});
  }

  // The progress of task `identifier`; made on first use with a total of 1 unit, as the
  // child of the calling thread's current progress. Asking again gives the same object.
  std::shared_ptr<foundation::Progress> progressForIdentifier(const QUuid& identifier);
  // The progress of the task, or null.
  std::shared_ptr<foundation::Progress> optionalProgressForIdentifier(const QUuid& identifier);
  void removeProgressForIdentifier(const QUuid& identifier);

  // How long a synchronous call may hear nothing from the service. Each service has its own
  // default (see RVIsolatedService.cpp); set before asking for a proxy.
  std::chrono::milliseconds quietLimit() const;
  void setQuietLimit(std::chrono::milliseconds limit);

  // The connection (for its peer and its queue).
  const std::shared_ptr<ipc::Connection>& connection() const { return service_; }

  // RVIsolatedServiceProtocol, as the service calls it.
  void serviceDidBeginTaskWithIdentifier(const QUuid& identifier) override;
  void serviceDidUpdateTaskWithIdentifierCompleting(const QUuid& identifier, qint64 completing,
                                                    qint64 ofTotalUnits) override;
  void serviceDidUpdateTaskWithIdentifierMessage(const QUuid& identifier, const QString& message) override;
  void serviceDidUpdateTaskWithIdentifierDetail(const QUuid& identifier, const QString& detail) override;
  void serviceDidEndTaskWithIdentifier(const QUuid& identifier) override;

  // The framework's bundle: the folder "Renova" beside the framework's library, holding its
  // Info.json (the four service names) and its string tables.
  static const foundation::Bundle& frameworkBundle();

 private:
  RVIsolatedService(QString name, std::chrono::milliseconds quietLimit);

  std::shared_ptr<ipc::Connection> service_;
  mutable std::mutex progress_lock_;
  QHash<QUuid, std::shared_ptr<foundation::Progress>> progress_;
  std::chrono::milliseconds quiet_limit_;
};
