/*
 * Runs the installation of an update package in the background and mirrors its state into an
 * RVUpdateInstall object. The constructor queues an operation on a thread pool; it first obtains
 * authority, then launches the installation, and an error in the first step ends the run before
 * the second. Both steps are static calls that block their thread on the isolated install service.
 * Text, error and the finished flag travel back as blocks posted to the main thread, where the
 * object's fields are written.
 */
#include "Renova/RVUpdateInstall.hpp"

#include <QFile>
#include <QPointer>
#include <QThreadPool>

#include "Renova/RVIsolatedProtocols.hpp"
#include "Renova/RVIsolatedService.hpp"
#include "Renova/Renova.hpp"
#include "RVStepSupport.hpp"
#include "bookmark/bookmark.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/main_thread.hpp"

namespace {

// Weights of the two steps within one progress of 2 + 98 = 100 units, so a granted authority
// accounts for 2% of the whole.
constexpr qint64 kAuthorityUnits = 2;
constexpr qint64 kInstallationUnits = 98;

using rv_step::Localized;

}  // namespace

// Carries its own copies of what the worker needs, because the owner may be destroyed during the
// run. That does not cancel the work; the posted blocks just find a null owner and do nothing. The
// methods are const because the queued lambda holds the operation as a const member.
struct RVUpdateInstallOperation {
  QUrl fileURL;
  QString announcedVersion;
  std::shared_ptr<foundation::Progress> progress;
  QPointer<RVUpdateInstall> owner;
  RVUpdateInstall::CompletionHandler completion;

  void updateProgress(const QString& text) const {
    foundation::PostToMainThread(owner, [owner = owner, text] {
      if (owner) owner->setLocalizedProgress(text);
    });
  }

  // Sets the error before the finished flag, so a listener on isFinishedChanged already sees the
  // outcome; completion comes last. If the owner is gone, completion is not called at all. On
  // success errorChanged is still emitted and the last progress text stays.
  void finish(const foundation::Error& error) const {
    foundation::PostToMainThread(owner, [owner = owner, error, completion = completion] {
      if (!owner) return;
      owner->error_ = error;
      emit owner->errorChanged();
      if (error) owner->setLocalizedProgress(error.localizedDescription());
      owner->finished_ = true;
      emit owner->isFinishedChanged();
      if (completion) completion(error);
    });
  }

  void run() const {
    updateProgress(Localized(QStringLiteral("install.authorizing")));
    progress->becomeCurrentWithPendingUnitCount(kAuthorityUnits);
    foundation::Error error = RVUpdateInstall::requestAuthorityWithIdentifier(QUuid::createUuid());
    // Resigning before the error check keeps the early return from skipping it.
    progress->resignCurrent();
    if (error) {
      finish(error);
      return;
    }
    updateProgress(Localized(QStringLiteral("install.installing")));
    progress->becomeCurrentWithPendingUnitCount(kInstallationUnits);
    // The callback captures a raw this, which relies on launchWithFileAtURL blocking and removing
    // its observer before it returns.
    error = RVUpdateInstall::launchWithFileAtURL(
        fileURL, QUuid::createUuid(), [this](const QString& phase) { updateProgress(phase); }, announcedVersion);
    progress->resignCurrent();
    finish(error);
  }
};

std::shared_ptr<RVIsolatedService> RVUpdateInstall::installService() {
  return RVIsolatedService::service(RVIsolatedServiceKeyInstall);
}

foundation::Error RVUpdateInstall::requestAuthorityWithIdentifier(const QUuid& identifier) {
  auto link = installService();
  auto progress = foundation::Progress::WithTotalUnitCount(1);
  // Both handlers write to this local by reference, so they must have run before the function
  // returns. It keeps its default value when neither reports an error.
  foundation::Error result;
  link->syncWithErrorHandler<RVIsolatedInstallProtocol>([&](const foundation::Error& e) { result = e; })
      ->requestAuthorityWithIdentifier(identifier, [&](const foundation::Error& e) { result = e; });
  progress->setCompletedUnitCount(1);
  return result;
}

// Unlike the constructor's path, completionHandler runs here on the pool thread, so a caller
// touching UI must switch threads itself.
void RVUpdateInstall::requestAuthorityWithQueue(QThreadPool* queue, CompletionHandler completionHandler) {
  auto progress = foundation::Progress::WithTotalUnitCount(1);
  (queue ? queue : Renova::sharedQueue())->start([progress, completionHandler] {
    progress->becomeCurrentWithPendingUnitCount(1);
    foundation::Error error = requestAuthorityWithIdentifier(QUuid::createUuid());
    progress->resignCurrent();
    if (completionHandler) completionHandler(error);
  });
}

foundation::Error RVUpdateInstall::launchWithFileAtURL(const QUrl& fileURL, const QUuid& identifier,
                                                       const std::function<void(const QString&)>& onPhase,
                                                       const QString& announcedVersion) {
  // An empty bookmark signals failure. If no errno was recorded, EINVAL takes its place, so the
  // returned error never carries code 0.
  platform::Error bookmarkError;
  int bookmarkErrno = 0;
  std::string bookmark =
      bookmark::CreateBookmark(QFile::encodeName(fileURL.toLocalFile()).toStdString(), &bookmarkError, &bookmarkErrno);
  // The cause as it was: a file that is gone, a folder on the way that cannot be searched...
  if (bookmark.empty())
    return foundation::Error(QStringLiteral("posix"), bookmarkErrno ? bookmarkErrno : EINVAL,
                             QString::fromStdString(bookmarkError.text()));

  auto link = installService();
  // The same identifier goes to installWithFile below, which ties this progress to that
  // installation.
  auto child = link->progressForIdentifier(identifier);
  child->setKind(foundation::ProgressKindFile);
  child->setFileOperationKind(foundation::ProgressFileOperationKindReceiving);
  child->setFileURL(fileURL);
  child->setFileCompletedCount(0);
  child->setFileTotalCount(1);
  // Every phase line reaches the caller's one line of progress text.
  int token = child->addObserver([onPhase, weak = std::weak_ptr<foundation::Progress>(child)](foundation::Progress::Key key) {
    // Holding the child weakly keeps its own observer from prolonging its life.
    auto task = weak.lock();
    if (task && onPhase && key == foundation::Progress::Key::kLocalizedAdditionalDescription)
      onPhase(task->localizedAdditionalDescription());
  });
  foundation::Error result;
  link->syncWithErrorHandler<RVIsolatedInstallProtocol>([&](const foundation::Error& e) { result = e; })
      ->installWithFile(QByteArray::fromStdString(bookmark), identifier, announcedVersion,
                        [&](const foundation::Error& e) { result = e; });
  // Without this, a later change to the child could call onPhase after the caller's captures are
  // gone.
  child->removeObserver(token);
  return result;
}

std::unique_ptr<RVUpdateInstall> RVUpdateInstall::installWithFileURL(const QUrl& fileURL, QThreadPool* queue,
                                                                     CompletionHandler completionHandler) {
  return installWithFileURL(fileURL, QString(), queue, std::move(completionHandler));
}

std::unique_ptr<RVUpdateInstall> RVUpdateInstall::installWithFileURL(const QUrl& fileURL, const QString& announcedVersion,
                                                                     QThreadPool* queue, CompletionHandler completionHandler) {
  return std::make_unique<RVUpdateInstall>(fileURL, announcedVersion, queue, std::move(completionHandler));
}

// Work is queued here, so it may begin before the constructor returns. A null queue selects the
// shared pool.
RVUpdateInstall::RVUpdateInstall(const QUrl& fileURL, const QString& announcedVersion, QThreadPool* queue,
                                 CompletionHandler completionHandler)
    : progress_(foundation::Progress::WithTotalUnitCount(kAuthorityUnits + kInstallationUnits)) {
  RVUpdateInstallOperation operation{fileURL, announcedVersion, progress_, QPointer<RVUpdateInstall>(this),
                                     std::move(completionHandler)};
  (queue ? queue : Renova::sharedQueue())->start([operation = std::move(operation)] { operation.run(); });
}

// Unchanged text returns early, so repeated phases emit no signal.
void RVUpdateInstall::setLocalizedProgress(const QString& text) {
  if (localizedProgress_ == text) return;
  localizedProgress_ = text;
  emit localizedProgressChanged();
}
