#pragma once
// The install step: has the install service make sure the privileged install tool is there
// (the authority step, which may bring up the system's authorization prompt), then has the
// tool install a downloaded package, following the installer's progress.
//
//   auto install = RVUpdateInstall::installWithFileURL(download->fileURL(), nullptr,
//       [](const foundation::Error& error) {...});
//
// The work runs on the given pool (null: Renova::sharedQueue()); the properties change and
// the completion runs on the main thread, in the order error, localizedProgress (on
// failure: the error's description), isFinished, completion. Progress: 100 units, 2 for the
// authority step, 98 for the installation, whose phase lines become localizedProgress. An
// installation cannot be cancelled. Given the version the person was told of (the update's
// revision), a package signed as another release is refused and nothing is installed.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <functional>
#include <memory>

#include "foundation/error.hpp"
#include "foundation/progress.hpp"

class QThreadPool;
class RVIsolatedService;

class RVUpdateInstall : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isFinished READ isFinished NOTIFY isFinishedChanged)
  Q_PROPERTY(QString localizedProgress READ localizedProgress NOTIFY localizedProgressChanged)

 public:
  using CompletionHandler = std::function<void(const foundation::Error& error)>;

  // A new link to the install service.
  static std::shared_ptr<RVIsolatedService> installService();
  // Synchronous: no error when the tool is available (set up now if it was not).
  static foundation::Error requestAuthorityWithIdentifier(const QUuid& identifier);
  // The authority step alone, on `queue` (null: the shared queue); `completionHandler` runs on
  // that queue's thread, not on the main thread.
  static void requestAuthorityWithQueue(QThreadPool* queue, CompletionHandler completionHandler);

  // Made on the main thread; the work is queued when this returns.
  static std::unique_ptr<RVUpdateInstall> installWithFileURL(const QUrl& fileURL, QThreadPool* queue,
                                                             CompletionHandler completionHandler);
  static std::unique_ptr<RVUpdateInstall> installWithFileURL(const QUrl& fileURL, const QString& announcedVersion,
                                                             QThreadPool* queue, CompletionHandler completionHandler);
  RVUpdateInstall(const QUrl& fileURL, const QString& announcedVersion, QThreadPool* queue,
                  CompletionHandler completionHandler);

  // Synchronous installation of `fileURL` through the install service, with the task's
  // progress as a child of the calling thread's current progress.
  static foundation::Error launchWithFileAtURL(const QUrl& fileURL, const QUuid& identifier,
                                               const std::function<void(const QString& phase)>& onPhase = {},
                                               const QString& announcedVersion = {});

  bool isFinished() const { return finished_; }
  const foundation::Error& error() const { return error_; }
  QString localizedProgress() const { return localizedProgress_; }
  const std::shared_ptr<foundation::Progress>& progress() const { return progress_; }

 signals:
  void isFinishedChanged();
  void errorChanged();
  void localizedProgressChanged();

 private:
  friend struct RVUpdateInstallOperation;
  void setLocalizedProgress(const QString& text);

  std::shared_ptr<foundation::Progress> progress_;
  bool finished_ = false;
  foundation::Error error_;
  QString localizedProgress_;
};
