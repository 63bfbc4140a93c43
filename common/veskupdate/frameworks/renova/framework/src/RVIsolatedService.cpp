/*
 * Connects the update framework to its isolated helper services and tracks the progress of tasks
 * running there. A service key is looked up in the framework bundle's info dictionary to get a
 * connection name, and each call to service() opens a new connection that lasts as long as the
 * returned object. Callers register a progress object under a task identifier before they send a
 * request. The service then reports back through the serviceDid callbacks, which find that object
 * by the same identifier. One lock guards both the progress table and the quiet limit.
 */
#include "Renova/RVIsolatedService.hpp"

#include <QFileInfo>
#include <QJsonObject>
#include <dlfcn.h>

namespace {

using namespace std::chrono_literals;

// How long each service may stay silent during a call. Transfers and installations report
// progress as they go; the install service also waits for the person to approve the
// privileged tool, so it is given the longest.
std::chrono::milliseconds DefaultQuietLimit(const QString& key) {
  if (key == RVIsolatedServiceKeyParse) return 60s;
  if (key == RVIsolatedServiceKeyVerify) return 5min;
  if (key == RVIsolatedServiceKeyInstall) return 30min;
  // Any other key, the download key among them, ends up here.
  return 2min;
}

QString FrameworkDirectory() {
  Dl_info info{};
  // Passing the address of a function in this library makes dladdr name the file that holds this
  // code, not the program that loaded it. With /opt/app/lib/libx.so the result is
  // /opt/app/lib/Renova.
  if (::dladdr(reinterpret_cast<const void*>(&RVIsolatedService::frameworkBundle), &info) == 0 || !info.dli_fname) {
    return {};
  }
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath() + QStringLiteral("/Renova");
}

}  // namespace

const foundation::Bundle& RVIsolatedService::frameworkBundle() {
  // Built on first use and never deleted, so references handed out stay valid even while other
  // static objects are being destroyed at exit.
  static const foundation::Bundle* bundle = new foundation::Bundle(FrameworkDirectory());
  return *bundle;
}

std::shared_ptr<RVIsolatedService> RVIsolatedService::service(const QString& key) {
  QString name = frameworkBundle().infoDictionary().value(key).toString();
  std::shared_ptr<RVIsolatedService> link(new RVIsolatedService(name, DefaultQuietLimit(key)));
  // The connection gets only a weak reference, since the object owns the connection and a strong
  // one would keep both alive for good. Exporting comes before Resume so that the receiver is in
  // place when messages start to flow.
  RVIsolatedWire::Export(*link->service_, std::weak_ptr<RVIsolatedServiceProtocol>(link));
  link->service_->Resume();
  return link;
}

RVIsolatedService::RVIsolatedService(QString name, std::chrono::milliseconds quietLimit)
    : service_(ipc::Connection::ToService(name)), quiet_limit_(quietLimit) {}

RVIsolatedService::~RVIsolatedService() { service_->Invalidate(); }

std::chrono::milliseconds RVIsolatedService::quietLimit() const {
  std::lock_guard lock(progress_lock_);
  return quiet_limit_;
}

void RVIsolatedService::setQuietLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(progress_lock_);
  quiet_limit_ = limit;
}

std::shared_ptr<foundation::Progress> RVIsolatedService::progressForIdentifier(const QUuid& identifier) {
  std::lock_guard lock(progress_lock_);
  auto& entry = progress_[identifier];
  // A first request for an identifier creates the entry with a placeholder total of 1, which the
  // service's first count update replaces. Later requests return the same object.
  if (!entry) entry = foundation::Progress::WithTotalUnitCount(1);
  return entry;
}

std::shared_ptr<foundation::Progress> RVIsolatedService::optionalProgressForIdentifier(const QUuid& identifier) {
  std::lock_guard lock(progress_lock_);
  // A missing identifier yields null and adds no entry, so updates for unknown or already ended
  // tasks are dropped by the callbacks below.
  return progress_.value(identifier);
}

void RVIsolatedService::removeProgressForIdentifier(const QUuid& identifier) {
  std::lock_guard lock(progress_lock_);
  progress_.remove(identifier);
}

void RVIsolatedService::serviceDidBeginTaskWithIdentifier(const QUuid&) {}

void RVIsolatedService::serviceDidUpdateTaskWithIdentifierCompleting(const QUuid& identifier, qint64 completing,
                                                                     qint64 ofTotalUnits) {
  if (auto progress = optionalProgressForIdentifier(identifier)) {
    // The total first, so the fraction never shows the new count against the old total.
    progress->setTotalUnitCount(ofTotalUnits);
    progress->setCompletedUnitCount(completing);
  }
}

void RVIsolatedService::serviceDidUpdateTaskWithIdentifierMessage(const QUuid& identifier, const QString& message) {
  if (auto progress = optionalProgressForIdentifier(identifier)) progress->setLocalizedDescription(message);
}

void RVIsolatedService::serviceDidUpdateTaskWithIdentifierDetail(const QUuid& identifier, const QString& detail) {
  if (auto progress = optionalProgressForIdentifier(identifier)) progress->setLocalizedAdditionalDescription(detail);
}

void RVIsolatedService::serviceDidEndTaskWithIdentifier(const QUuid& identifier) {
  removeProgressForIdentifier(identifier);
}
