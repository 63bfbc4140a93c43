#include "VODocumentController.hpp"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QtDebug>

#include "VODocument.hpp"
#include "VOOptionValues.hpp"
#include "VOPowerController.hpp"
#include "VOWebServer.hpp"
#include "VOWebServersController.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

using foundation::Format;
using foundation::LocalizedString;

const QString VODocumentController::kErrorDomain = QStringLiteral("VODocumentController");
const QString VODocumentController::kDocumentType = QStringLiteral("vesk.ostrel.site");
const QString VODocumentController::kFileExtension = QStringLiteral("ostrel");

namespace {

const QString kServicesActivity = QStringLiteral("activity.services");

void LogLaunchFailure(const foundation::Error& error) {
  qWarning().noquote() << Format(u"Unable to launch webserver: %@", {OptionValues::OneLine(error.text())});
}

}  // namespace

VODocumentController::VODocumentController(VOPowerController* powerController, QObject* parent)
    : ui::DocumentController(parent),
      webServersController_(std::make_unique<VOWebServersController>()),
      powerController_(powerController),
      activityController_(new VeskActivityController(this)) {
  setDefaultType(kDocumentType, kFileExtension, LocalizedString(QStringLiteral("document.filter")));
}

VODocumentController::~VODocumentController() {
  // Documents that outlive the controller no longer tell it that they serve.
  for (ui::Document* document : documents()) disconnect(document, nullptr, this, nullptr);
}

ui::Document* VODocumentController::makeDocument(const QString&, foundation::Error*) { return new VODocument; }

// ---- the host name ----

void VODocumentController::setOstrelDomain(const QString& domain) {
  const bool changed = domain != ostrelDomain_ || domain.isNull() != ostrelDomain_.isNull();
  ostrelDomain_ = domain;
  for (ui::Document* document : documents()) {
    if (auto* site = qobject_cast<VODocument*>(document)) site->setOstrelDomain(ostrelDomain_);
  }
  if (changed) emit ostrelDomainChanged(ostrelDomain_);
}

void VODocumentController::setOstrelExpires(const QDateTime& expires) {
  // QDateTime compares instants: an invalid date equals only another invalid one.
  const bool changed = expires != ostrelExpires_;
  ostrelExpires_ = expires;
  for (ui::Document* document : documents()) {
    if (auto* site = qobject_cast<VODocument*>(document)) site->setOstrelExpires(ostrelExpires_);
  }
  if (changed) emit ostrelExpiresChanged(ostrelExpires_);
}

// ---- adding and removing ----

void VODocumentController::addDocument(ui::Document* document) {
  if (!document || documents().contains(document)) return;
  ui::DocumentController::addDocument(document);
  auto* site = qobject_cast<VODocument*>(document);
  if (site) {
    // Before the service starts, so that its first posting of the host-name set carries it.
    site->setOstrelDomain(ostrelDomain_);
    site->setOstrelExpires(ostrelExpires_);
    connect(site, &VODocument::servingChanged, this, &VODocumentController::noteServing);
    if (!site->isInViewingMode() && !site->webServer()) launchWebServer(site);
  }
  // Viewing documents too: a document keeps the computer awake only while it serves.
  if (powerController_ && qobject_cast<VOPowerClient*>(document)) powerController_->addClient(document);
  noteServing();
}

void VODocumentController::launchWebServer(VODocument* document) {
  auto task = VOWebServer::make();
  task->setDelegate(document->taskDelegate());
  // A launch the task service could not carry out (it is missing, or cannot start the
  // service) fails after the request was sent: it is reported like a refused one.
  connect(task.get(), &VOWebServer::serviceDidEnd, this,
          [server = task.get()](qint64, const foundation::Error& cause) {
            if (!server->wasLaunched() && !server->terminationPending()) LogLaunchFailure(cause);
          });
  foundation::Error error;
  if (webServersController_->launchWithArguments(document->webServerArguments(), task, &error)) {
    document->setWebServer(task);
  } else {
    LogLaunchFailure(error);
  }
}

void VODocumentController::removeDocument(ui::Document* document) {
  if (!document || !documents().contains(document)) return;
  if (auto* site = qobject_cast<VODocument*>(document)) {
    disconnect(site, nullptr, this, nullptr);
    if (std::shared_ptr<VOWebServer> task = site->webServer()) {
      webServersController_->terminateTask(task);
      site->setWebServer(nullptr);
    }
  }
  if (powerController_) powerController_->removeClient(document);
  ui::DocumentController::removeDocument(document);
  noteServing();
}

// ---- serving ----

bool VODocumentController::serving() const {
  for (ui::Document* document : documents()) {
    if (auto* site = qobject_cast<VODocument*>(document); site && site->serving()) return true;
  }
  return false;
}

void VODocumentController::noteServing() {
  const bool now = serving();
  if (now == serving_) return;
  serving_ = now;
  emit servingChanged(serving_);
}

VODocument* VODocumentController::documentWithServingPath(const QUrl& url) const {
  for (ui::Document* document : documents()) {
    auto* site = qobject_cast<VODocument*>(document);
    if (site && site->rootFolderSet()->path() == url) return site;
  }
  return nullptr;
}

VODocument* VODocumentController::documentServingFolder(const QString& canonicalPath) const {
  for (ui::Document* document : documents()) {
    auto* site = qobject_cast<VODocument*>(document);
    if (!site) continue;
    const QUrl& path = site->rootFolderSet()->path();
    if (path.isLocalFile() && QFileInfo(path.toLocalFile()).canonicalFilePath() == canonicalPath) return site;
  }
  return nullptr;
}

// ---- "serve these folders" ----

QString VODocumentController::refuseFolder(const QUrl& url, const QString& reasonKey) {
  const QString shown = url.isLocalFile() ? url.toLocalFile() : url.toDisplayString();
  auto activity = activityController_->beginActivity(kServicesActivity, url.toString());
  activity->updateStatus(LocalizedString(QStringLiteral("activity.services.open")), {shown});
  const QString reason =
      Format(LocalizedString(QStringLiteral("activity.services.refused")), {shown, LocalizedString(reasonKey)});
  activity->completeWithError(foundation::Error(kErrorDomain, kErrorNotAFolder, reason));
  return reason;
}

QStringList VODocumentController::handleServices(const QList<QUrl>& urls) {
  QStringList refusals;
  for (const QUrl& url : urls) {
    // Another program names the folder: only an existing directory of this computer that
    // the service can list is used.
    if (!url.isLocalFile()) {
      refusals.append(refuseFolder(url, QStringLiteral("activity.services.refused.remote")));
      continue;
    }
    const QFileInfo folder(url.toLocalFile());
    if (!folder.exists()) {
      refusals.append(refuseFolder(url, QStringLiteral("activity.services.refused.missing")));
      continue;
    }
    if (!folder.isDir()) {
      refusals.append(refuseFolder(url, QStringLiteral("activity.services.refused.file")));
      continue;
    }
    const QString canonical = folder.canonicalFilePath();
    if (canonical.isEmpty() || ::access(QFile::encodeName(canonical).constData(), R_OK | X_OK) != 0) {
      refusals.append(refuseFolder(url, QStringLiteral("activity.services.refused.unreadable")));
      continue;
    }

    if (VODocument* serving = documentServingFolder(canonical)) {
      serving->showWindows();
      continue;
    }
    // The folder is the new document's before it is listed: a request for the same folder
    // that arrives while the new document's windows open finds it, and its service starts
    // on that folder instead of the default site.
    ui::Document* made = makeDocument(defaultType(), nullptr);
    auto* site = qobject_cast<VODocument*>(made);
    if (!site) {
      delete made;
      continue;
    }
    site->setFileType(defaultType());
    site->rootFolderSet()->setPath(QUrl::fromLocalFile(canonical));
    addDocument(site);
    site->showWindows();
  }
  return refusals;
}
