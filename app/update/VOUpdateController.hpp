#pragma once
// "Check for Updates…": one run of discovery, download with verification, and installation
// through the update framework, as a model for the progress window. It keeps one step, one
// line of progress text and one fraction for the whole run, and ends in one of three
// outcomes: up to date, failed (with the reason), or installed (the new version is current;
// the application offers a restart). A failure is told in a sentence of words; its codes and
// causes, for whoever helps, are kept apart as details.
//
// The install step is told the version that was announced, so what is installed is what the
// window said it would be, or nothing. What is installed after an installer that did not
// finish is read from the installed tree, never guessed from how the installer ended.
//
//   VOUpdateController controller(feedURL, QStringLiteral(OSTREL_VERSION));
//   controller.checkForUpdates();
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "foundation/error.hpp"

class RVUpdateDiscover;
class RVUpdateDownload;
class RVUpdateInstall;

class VOUpdateController : public QObject {
  Q_OBJECT
  Q_PROPERTY(Step step READ step NOTIFY stepChanged)
  Q_PROPERTY(QString localizedProgress READ localizedProgress NOTIFY progressChanged)
  Q_PROPERTY(double fraction READ fraction NOTIFY progressChanged)

 public:
  enum class Step { kIdle, kChecking, kDownloading, kInstalling, kUpToDate, kFailed, kInstalled };
  Q_ENUM(Step)

  // `feedURL`: the update feed; `runningVersion`: the version of the running application.
  VOUpdateController(QUrl feedURL, QString runningVersion, QObject* parent = nullptr);
  ~VOUpdateController() override;

  Step step() const { return step_; }
  bool isRunning() const { return step_ == Step::kChecking || step_ == Step::kDownloading || step_ == Step::kInstalling; }
  // One line for the person: what is happening, or how it ended.
  QString localizedProgress() const { return localizedProgress_; }
  // After a failure: the error's codes and causes, one per line; empty otherwise.
  QString details() const { return details_; }
  // The step a failure happened in (kChecking, kDownloading or kInstalling); kIdle before.
  Step failedStep() const { return failed_step_; }
  // The whole run's progress, 0 to 1.
  double fraction() const { return fraction_; }
  // The version found (once discovery found one).
  const QString& availableVersion() const { return availableVersion_; }
  const foundation::Error& error() const { return error_; }

 public slots:
  // Starts a run; does nothing while one runs.
  void checkForUpdates();

 signals:
  void stepChanged(Step step);
  void progressChanged();

 private:
  void discovered();
  void downloaded();
  void installed();
  void setStep(Step step, const QString& text);
  void fail(const foundation::Error& error);
  void poll();

  QUrl feed_url_;
  QString running_version_;
  Step step_ = Step::kIdle;
  QString localizedProgress_;
  QString details_;
  Step failed_step_ = Step::kIdle;
  double fraction_ = 0;
  QString availableVersion_;
  foundation::Error error_;
  std::unique_ptr<RVUpdateDiscover> discover_;
  std::unique_ptr<RVUpdateDownload> download_;
  std::unique_ptr<RVUpdateInstall> install_;
  QTimer poll_;
};
