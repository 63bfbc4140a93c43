#include "VOUpdateController.hpp"
#include "VOUpdateText.hpp"

#include <QStringList>

#include "Renova/RVInstallToolProtocols.hpp"
#include "Renova/RVIsolatedProtocols.hpp"
#include "Renova/RVUpdateDiscover.hpp"
#include "Renova/RVUpdateDownload.hpp"
#include "Renova/RVUpdateInstall.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

namespace {

// Where each step's own progress lies within the whole run.
struct Span {
  double from;
  double to;
};
constexpr Span kChecking{0.0, 0.1};
constexpr Span kDownloading{0.1, 0.5};
constexpr Span kInstalling{0.5, 1.0};

using vo_update::Text;

// What is installed now, in a sentence: read from the installed tree.
QString InstalledNow() {
  QString version = RVInstalledVersion();
  return version.isNull() ? Text("update.installed.unknown") : foundation::Format(Text("update.installed.now"), {version});
}

// A sentence in words for the person, by the error's domain and code and the step it ended;
// no codes in it (they go to the details).
QString Explanation(const foundation::Error& error, VOUpdateController::Step step) {
  using Step = VOUpdateController::Step;
  const foundation::Error& cause = error.underlyingError();
  if (error.domain() == RVIsolatedInstallErrorDomain) {
    // A signal is no exit status: the installer was stopped, and what it left is read.
    if (cause.domain() == RVInstallerSignalDomain)
      return foundation::Format(Text("update.refused.signal"), {cause.localizedDescription()}) + QLatin1Char(' ') + InstalledNow();
    switch (error.code()) {
      case 1: return Text("update.refused.failed");
      case 3: return Text("update.refused.package");
      case 4: return Text("update.refused.notnewer");
      case 5: return Text("update.refused.system");
      case 6: return Text("update.refused.selftest");
      case 7: return Text("update.refused.busy");
      case 8: return Text("update.refused.space");
      // The installer's reason names the version signed and the one announced.
      case 9: return foundation::Format(Text("update.refused.announced"), {cause.localizedDescription()});
      default: return Text("update.refused.failed");
    }
  }
  // The download's assessment: not signed by a pinned key, or damaged.
  if (error.domain() == QLatin1String("osstatus") && (error.code() == -67585 || error.code() == -67688))
    return Text("update.refused.signature");
  if (error.domain() == RVURLErrorDomain && error.code() == RVURLErrorDataLengthExceedsMaximum)
    return Text(step == Step::kChecking ? "update.failed.feed" : "update.refused.size");
  bool network = error.domain() == RVURLErrorDomain || error.domain() == QLatin1String("RVIsolatedDownload");
  if (step == Step::kChecking) return Text(network ? "update.failed.unreachable" : "update.failed.feed");
  if (step == Step::kDownloading && network) return Text("update.failed.download");
  // The system's own errors (the authorization, a file that went away) are sentences already.
  if (error.domain() == QLatin1String("posix") && !error.localizedDescription().isEmpty()) return error.localizedDescription();
  return Text("update.failed.other");
}

// The codes and causes, for whoever helps: one line per error, outermost first.
QString Details(const foundation::Error& error) {
  QStringList lines;
  for (const foundation::Error* e = &error; *e; e = &e->underlyingError()) {
    QString code = QStringLiteral("%1 %2").arg(e->domain()).arg(e->code());
    lines << (e->localizedDescription().isEmpty() ? code : e->localizedDescription() + QStringLiteral(" (") + code + QLatin1Char(')'));
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

VOUpdateController::VOUpdateController(QUrl feedURL, QString runningVersion, QObject* parent)
    : QObject(parent), feed_url_(std::move(feedURL)), running_version_(std::move(runningVersion)) {
  poll_.setInterval(100);
  connect(&poll_, &QTimer::timeout, this, &VOUpdateController::poll);
}

VOUpdateController::~VOUpdateController() = default;

void VOUpdateController::checkForUpdates() {
  if (isRunning()) return;
  error_ = {};
  details_.clear();
  failed_step_ = Step::kIdle;
  availableVersion_.clear();
  fraction_ = 0;
  setStep(Step::kChecking, Text("update.checking"));
  poll_.start();
  discover_ = RVUpdateDiscover::discoverWithURL(feed_url_, running_version_, RVUpdateDiscover::systemVersion(), nullptr,
                                                [this](std::shared_ptr<RVUpdate>, const foundation::Error&) { discovered(); });
}

void VOUpdateController::discovered() {
  if (discover_->error()) return fail(discover_->error());
  std::shared_ptr<RVUpdate> update = discover_->available();
  if (!update) {
    poll_.stop();
    fraction_ = 1;
    setStep(Step::kUpToDate, foundation::Format(Text("update.uptodate"), {running_version_}));
    return;
  }
  availableVersion_ = update->revision();
  setStep(Step::kDownloading, foundation::Format(Text("update.downloading"), {availableVersion_}));
  RVURLRequest request{update->downloadURL()};
  // A declared size bounds the download and its time.
  request.expectedContentLength = update->expectedContentLength();
  download_ = RVUpdateDownload::downloadWithRequest(request, nullptr,
                                                    [this](const QUrl&, const QString&, const foundation::Error&) { downloaded(); });
}

void VOUpdateController::downloaded() {
  if (download_->error()) return fail(download_->error());
  setStep(Step::kInstalling, foundation::Format(Text("update.installing"), {availableVersion_}));
  // The version announced is the one to install, or nothing.
  install_ = RVUpdateInstall::installWithFileURL(download_->fileURL(), availableVersion_, nullptr,
                                                 [this](const foundation::Error&) { installed(); });
  // The installer's phases become the line of progress text.
  connect(install_.get(), &RVUpdateInstall::localizedProgressChanged, this, [this] {
    // (A failure's own description is no phase: the failure is told in words once it ends.)
    if (step_ != Step::kInstalling || install_->isFinished() || install_->error()) return;
    localizedProgress_ = install_->localizedProgress();
    emit progressChanged();
  });
}

void VOUpdateController::installed() {
  if (install_->error()) return fail(install_->error());
  poll_.stop();
  RVUpdateDownload::clearCache();
  fraction_ = 1;
  // The version now current, as the tree names it (the announced one where none can be read).
  QString installed = RVInstalledVersion();
  setStep(Step::kInstalled, foundation::Format(Text("update.installed"), {installed.isNull() ? availableVersion_ : installed}));
}

void VOUpdateController::fail(const foundation::Error& error) {
  poll_.stop();
  // A package that was not installed is not kept either.
  if (download_) RVUpdateDownload::clearCache();
  error_ = error;
  failed_step_ = step_;
  details_ = Details(error);
  setStep(Step::kFailed, Explanation(error, failed_step_));
}

void VOUpdateController::setStep(Step step, const QString& text) {
  step_ = step;
  localizedProgress_ = text;
  emit stepChanged(step);
  emit progressChanged();
}

void VOUpdateController::poll() {
  auto within = [](Span span, const std::shared_ptr<foundation::Progress>& progress) {
    return span.from + (span.to - span.from) * std::clamp(progress ? progress->fractionCompleted() : 0.0, 0.0, 1.0);
  };
  double fraction = fraction_;
  if (step_ == Step::kChecking && discover_) fraction = within(kChecking, discover_->progress());
  if (step_ == Step::kDownloading && download_) fraction = within(kDownloading, download_->progress());
  if (step_ == Step::kInstalling && install_) fraction = within(kInstalling, install_->progress());
  // Never backwards, whatever a step reports.
  if (fraction > fraction_) {
    fraction_ = fraction;
    emit progressChanged();
  }
}
