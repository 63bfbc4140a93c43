#include "VOAppDelegate.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QProcess>
#include <QUrlQuery>
#include <fcntl.h>
#include <unistd.h>

#include "VODocument.hpp"
#include "VODocumentController.hpp"
#include "VODocumentWindowController.hpp"
#include "VOMainMenu.hpp"
#include "VOPowerController.hpp"
#include "VOPreferencesWindowController.hpp"
#include "VOUpdateController.hpp"
#include "VOUpdateWindowController.hpp"
#include "VeskActivityUI/VeskActivityOutlineModel.hpp"
#include "VeskActivityUI/VeskActivityWindowController.hpp"
#include "VeskOstrel/VeskOstrelNetworkController.hpp"
#include "VeskOstrel/VeskOstrelNetworkWindowController.hpp"
#include "foundation/bundle.hpp"
#include "foundation/error.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/user_defaults.hpp"
#include "ui/action_router.hpp"
#include "ui/application_window.hpp"
#include "ui/window_placement.hpp"
#include "ui/main_window_tracker.hpp"
#include "ui/panels.hpp"

Q_LOGGING_CATEGORY(lcShell, "ostrel.shell", QtWarningMsg)

const QString VOAppDelegate::kPreferencesIdentifier = QStringLiteral("preferences");
const QString VOAppDelegate::kSupportAddress = QStringLiteral("support@vesk.app");

namespace {

// The feed when the information list names none.
const char kDefaultFeedURL[] = "https://updates.vesk.app/ostrel/latest.xml";


// The program a restart runs. An installed copy runs from <root>/versions/<version>/bin and
// the running program's path names that version, so it restarts through <root>/current:
// after an update that is the new version, not the one that was running.
QString RelaunchProgram() {
  const QString running = QCoreApplication::applicationFilePath();
  QDir versions(QFileInfo(running).absolutePath());
  if (!versions.cdUp() || !versions.cdUp()) return running;
  if (versions.dirName() != QLatin1String("versions") || !versions.cdUp()) return running;
  const QString current = versions.filePath(QStringLiteral("current/bin/") + QFileInfo(running).fileName());
  return QFileInfo(current).isExecutable() ? current : running;
}

// Every descriptor of this process beyond the standard three closes when a program is started
// from it. The restart's program is started while this process still holds its services' pipes
// and the web engine's channels: inherited, they would keep the old instance's helpers waiting
// for an end that never comes, and the new instance would hold them for its whole life.
void CloseDescriptorsOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  QDir descriptors(QStringLiteral("/proc/self/fd"));
  for (const QString& name : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    bool number = false;
    const int fd = name.toInt(&number);
    if (!number || fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

VOAppDelegate::VOAppDelegate(ui::ActionRouter* router, const QString& restorationPath, QObject* parent)
    : QObject(parent), router_(router), restoration_(restorationPath), openURL_([](const QUrl& url) {
        return QDesktopServices::openUrl(url);
      }) {}

VOAppDelegate::~VOAppDelegate() {
  applicationWillTerminate();
  VODocument::SetWindowControllerMaker({});
  // Documents close (and stop their services) before the controllers they use go.
  if (documentController_) {
    for (ui::Document* document : QList<ui::Document*>(documentController_->documents())) {
      documentController_->removeDocument(document);
      delete document;
    }
  }
}

void VOAppDelegate::applicationWillFinishLaunching() {
  // 1. Keeping the computer awake.
  powerController_ = std::make_unique<VOPowerController>();
  qCInfo(lcShell) << "startup: power controller";

  // 2. The document controller, which must be the shared one.
  documentController_ = std::make_unique<VODocumentController>(powerController_.get());
  qCInfo(lcShell) << "startup: document controller";
  if (ui::DocumentController::Shared() != documentController_.get()) {
    ui::Panels::Current().presentError(
        nullptr, foundation::Error(QStringLiteral("VOAppDelegate"), 0,
                                   foundation::LocalizedString(QStringLiteral("application.error.documentcontroller"))));
  }
  router_->addApplicationTarget(this);
  router_->addApplicationTarget(documentController_.get());

  // Every document window gets the main menu; the first document fills the Options menu.
  mainMenu_ = std::make_unique<VOMainMenu>(router_, documentController_.get());
  VODocument::SetWindowControllerMaker([this] {
    auto* controller = new VODocumentWindowController;
    connect(controller, &VODocumentWindowController::windowLoaded, this, [this](QMainWindow* window) {
      mainMenu_->installIn(window);
    });
    return controller;
  });
  connect(documentController_.get(), &ui::DocumentController::documentsChanged, this, [this] {
    for (ui::Document* document : documentController_->documents())
      if (auto* site = qobject_cast<VODocument*>(document)) mainMenu_->fillOptionsMenu(*site);
  });

  // 3. The activity window, following the main window's document.
  activityWindowController_ = std::make_unique<VeskActivityWindowController>();
  adoptApplicationWindow(activityWindowController_->window());
  restoration_.addRestorableWindow(activityWindowController_->window());
  connect(router_->mainWindowTracker(), &ui::MainWindowTracker::documentChanged, this, &VOAppDelegate::trackMainDocument);
  connect(activityWindowController_->model(), &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent) {
    if (!parent.isValid()) traceActivityWindow();
  });
  qCInfo(lcShell) << "startup: activity window controller";

  // 4. and 5. The network window and the network controller it shows.
  networkWindowController_ = std::make_unique<VeskOstrelNetworkWindowController>();
  adoptApplicationWindow(networkWindowController_->window());
  restoration_.addRestorableWindow(networkWindowController_->window());
  qCInfo(lcShell) << "startup: network window controller";
  networkController_ = std::make_unique<VeskOstrelNetworkController>();
  networkWindowController_->setNetworkController(networkController_.get());
  connect(networkController_.get(), &VeskOstrelNetworkController::statusChanged, this,
          [](const QString& status) { qCInfo(lcShell).noquote() << "network: status" << status; });
  qCInfo(lcShell) << "startup: network controller";

  // 6. The granted host name and its expiry reach every document through the document controller.
  documentController_->setOstrelDomain(networkController_->ostrelDomain());
  ostrelDomainBinding_ = connect(networkController_.get(), &VeskOstrelNetworkController::ostrelDomainChanged,
                                 documentController_.get(), &VODocumentController::setOstrelDomain);
  documentController_->setOstrelExpires(networkController_->ostrelExpires());
  ostrelExpiresBinding_ = connect(networkController_.get(), &VeskOstrelNetworkController::ostrelExpiresChanged,
                                  documentController_.get(), &VODocumentController::setOstrelExpires);
  qCInfo(lcShell) << "startup: ostrelDomain binding";

  // 7. and 8. The preferences window, showing whether the computer is kept awake.
  preferencesWindowController_ = std::make_unique<VOPreferencesWindowController>();
  preferencesWindowController_->window()->setObjectName(kPreferencesIdentifier);
  adoptApplicationWindow(preferencesWindowController_->window());
  restoration_.addRestorableWindow(preferencesWindowController_->window());
  qCInfo(lcShell) << "startup: preferences window controller";
  preferencesWindowController_->bindKeepAwakeActive(powerController_.get());
  qCInfo(lcShell) << "startup: keepAwakeActive binding";

  // 9. The software updater: made now, running only when asked.
  updateController_ = std::make_unique<VOUpdateController>(UpdateFeedURL(), QCoreApplication::applicationVersion());
  softwareUpdater_ = std::make_unique<VOUpdateWindowController>(updateController_.get());
  connect(softwareUpdater_.get(), &VOUpdateWindowController::restartRequested, this, &VOAppDelegate::relaunch);
  qCInfo(lcShell) << "startup: software updater";
}

void VOAppDelegate::restoreSession(const QList<QUrl>& urls, bool serveFolders) {
  const bool restored = restoration_.restore(
      documentController_.get(), [this](const QString& identifier) { return restoreWindowWithIdentifier(identifier); });
  qCInfo(lcShell) << "startup: session" << (restored ? "restored" : "not restored")
                  << documentController_->documents().size() << "documents";
  for (const QString& identifier : {QString::fromLatin1(VeskActivityWindowControllerIdentifier),
                                    QString::fromLatin1(VeskOstrelNetworkWindowControllerIdentifier), kPreferencesIdentifier})
    if (restoreWindowWithIdentifier(identifier)->isVisible()) qCInfo(lcShell).noquote() << "startup: window shown" << identifier;
  openURLs(urls, serveFolders);
  if (!documentController_->documents().isEmpty()) return;
  documentController_->offerToRecoverDocuments([this] {
    if (documentController_->documents().isEmpty()) documentController_->openUntitledDocumentAndDisplay(true);
  });
}

void VOAppDelegate::applicationDidFinishLaunching() {
  if (refreshed_) return;
  refreshed_ = true;
  qCInfo(lcShell) << "launched: domain refresh";
  networkController_->refresh();
}

void VOAppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  if (preferencesWindowController_) preferencesWindowController_->unbindKeepAwakeActive();
  disconnect(ostrelDomainBinding_);
  disconnect(ostrelExpiresBinding_);
  qCInfo(lcShell) << "terminate: bindings removed";
}

QWidget* VOAppDelegate::restoreWindowWithIdentifier(const QString& identifier) {
  if (identifier == QLatin1String(VeskActivityWindowControllerIdentifier)) return activityWindowController_->window();
  if (identifier == QLatin1String(VeskOstrelNetworkWindowControllerIdentifier)) return networkWindowController_->window();
  if (identifier == kPreferencesIdentifier) return preferencesWindowController_->window();
  return nullptr;
}

QStringList VOAppDelegate::openURLs(const QList<QUrl>& urls, bool serveFolders) {
  QStringList refusals;
  auto refuse = [&refusals](const foundation::Error& error) {
    ui::Panels::Current().presentError(nullptr, error);
    refusals.append(error.localizedFailureReason().isEmpty()
                        ? error.localizedDescription()
                        : foundation::Format(u"%@ %@", {error.localizedDescription(), error.localizedFailureReason()}));
  };
  QList<QUrl> folders;
  for (const QUrl& url : urls) {
    const QFileInfo file(url.isLocalFile() ? url.toLocalFile() : QString());
    if (file.isDir() || serveFolders) {
      folders.append(url);
    } else if (file.isFile()) {
      foundation::Error error;
      if (!documentController_->openDocumentWithContentsOfFile(file.absoluteFilePath(), true, &error)) refuse(error);
    } else {
      refuse(foundation::Error(QStringLiteral("VOAppDelegate"), 1,
                               foundation::Format(foundation::LocalizedString(QStringLiteral("application.error.open")),
                                                  {url.toDisplayString(QUrl::PreferLocalFile)})));
    }
  }
  if (folders.isEmpty()) return refusals;
  qCInfo(lcShell) << "open folders" << folders;
  return refusals + documentController_->handleServices(folders);
}

bool VOAppDelegate::serving() const { return documentController_ && documentController_->serving(); }

bool VOAppDelegate::scriptingKeepAwake() const {
  return foundation::UserDefaults::Standard().boolForKey(VOPowerController::kKeepAwakeKey);
}

void VOAppDelegate::setScriptingKeepAwake(bool keepAwake) {
  foundation::UserDefaults::Standard().setObject(VOPowerController::kKeepAwakeKey, keepAwake);
}

QUrl VOAppDelegate::UpdateFeedURL() {
  const QString configured = foundation::Bundle::Main().infoDictionary().value(QStringLiteral("VOUpdateFeedURL")).toString();
  const QUrl url(configured.isEmpty() ? QString::fromLatin1(kDefaultFeedURL) : configured);
  // Updates come over https only.
  return url.scheme() == QLatin1String("https") ? url : QUrl(QString::fromLatin1(kDefaultFeedURL));
}

QUrl VOAppDelegate::SupportURL() {
  QUrl url(QStringLiteral("mailto:") + kSupportAddress);
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("subject"), foundation::LocalizedString(QStringLiteral("support.subject")));
  query.addQueryItem(QStringLiteral("body"), foundation::LocalizedString(QStringLiteral("support.body")));
  url.setQuery(query);
  return url;
}

void VOAppDelegate::adoptApplicationWindow(QWidget* window) {
  ui::ApplicationWindow::Adopt(window);
  mainMenu_->installIn(window);
  // Where the keyboard is, for a run that walks the window by keys (as a site window says).
  connect(qApp, &QApplication::focusChanged, window, [window](QWidget*, QWidget* now) {
    if (now && now->window() == window) qCInfo(lcShell).noquote() << "focus:" << now->objectName();
  });
}

// The application's windows first show beside the site window, one cascade step apart; on a
// screen without room beside it, over its dashboard and never over its options or its log.
void VOAppDelegate::placeApplicationWindow(QWidget* window, int step) {
  // Beside the site window the person works in, also when asked from another of these windows.
  QWidget* main = router_->mainWindowTracker()->mainWindow();
  if (ui::Document* document = router_->mainWindowTracker()->document(); document && !ui::WindowController::ForWidget(main)) {
    if (ui::WindowController* controller = document->windowControllers().value(0)) main = controller->window();
  }
  const auto* site = qobject_cast<const VODocumentWindowController*>(ui::WindowController::ForWidget(main));
  ui::PlaceBesideOnFirstShow(window, main, step, site ? site->dashboardController() : nullptr);
}
void VOAppDelegate::showActivity() {
  placeApplicationWindow(activityWindowController_->window(), 0);
  activityWindowController_->showWindow();
}
void VOAppDelegate::showNetwork() {
  placeApplicationWindow(networkWindowController_->window(), 1);
  networkWindowController_->showWindow();
}
void VOAppDelegate::showPreferences() {
  placeApplicationWindow(preferencesWindowController_->window(), 2);
  preferencesWindowController_->showWindow();
}

void VOAppDelegate::reopen() {
  // A site window that shows comes forward; without one, the first start's new site.
  for (ui::Document* document : documentController_->documents()) {
    for (ui::WindowController* controller : document->windowControllers()) {
      if (controller->isWindowLoaded() && controller->window()->isVisible()) {
        controller->showWindow();
        return;
      }
    }
  }
  if (!documentController_->documents().isEmpty()) {
    documentController_->documents().constLast()->showWindows();
    return;
  }
  documentController_->openUntitledDocumentAndDisplay(true);
}
void VOAppDelegate::checkForUpdates() { softwareUpdater_->checkForUpdates(); }
void VOAppDelegate::requestSupport() { openURL_(SupportURL()); }

void VOAppDelegate::trackMainDocument(ui::Document* document) {
  activityWindowController_->setDataSource(document);
  shownDocument_ = document;
  traceActivityWindow();
}

void VOAppDelegate::traceActivityWindow() {
  qCInfo(lcShell).noquote() << "activity window: shows"
                            << (shownDocument_ ? shownDocument_->displayName() : QStringLiteral("nothing")) << "with"
                            << activityWindowController_->model()->rowCount() << "activities";
}

void VOAppDelegate::terminate() {
  if (terminating_) return;
  terminating_ = true;
  documentController_->reviewDocumentsBeforeQuitting([this](bool proceed) {
    if (!proceed) {
      terminating_ = false;
      relaunchAfterTerminating_ = false;
      return;
    }
    finishTerminating();
  });
}

void VOAppDelegate::finishTerminating() {
  foundation::Error error;
  if (!restoration_.save(documentController_.get(), &error))
    qCWarning(lcShell).noquote() << "The session's windows could not be kept:" << error.localizedDescription();
  qCInfo(lcShell) << "terminate: session saved" << documentController_->documents().size() << "documents";
  applicationWillTerminate();
  emit willTerminate();
  if (relaunchAfterTerminating_) {
    // The new process starts once this one has let go of the bus name (at exit).
    CloseDescriptorsOnExec();
    QProcess::startDetached(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\""),
                             QStringLiteral("relaunch"), QString::number(QCoreApplication::applicationPid()),
                             RelaunchProgram()});
  }
  // exit, not quit: quit would close the windows first, and a document window's close asks
  // its document, which has been decided already.
  QCoreApplication::exit(0);
}

void VOAppDelegate::relaunch() {
  relaunchAfterTerminating_ = true;
  terminate();
}
