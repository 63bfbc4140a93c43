#include "VODashboardViewController.hpp"

#include <QDateTime>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaProperty>
#include <QShowEvent>
#include <QTimer>
#include <QtDebug>
#include <algorithm>
#include <utility>

#include "VOAppearanceSavvyWebView.hpp"
#include "foundation/bundle.hpp"
#include "foundation/format.hpp"
#include "foundation/main_thread.hpp"
#include "foundation/user_defaults.hpp"
#include "ui_VODashboardViewController.h"

Q_LOGGING_CATEGORY(lcDashboard, "ostrel.dashboard", QtWarningMsg)

namespace {

const QString kUpdateIntervalKey = QStringLiteral("dashboardUpdateInterval");
constexpr qint64 kDefaultUpdateInterval = 5000;
// The longest a pane waits for its site to start before it makes its web view (ms).
constexpr int kLongestWaitForSite = 10000;

// Whether the view shows a page with the dashboard's script interface: not the fallback page,
// a page being loaded or an empty view.
bool HasScriptInterface(const VOAppearanceSavvyWebView* view) {
  if (view == nullptr) return false;
  const QUrl current = view->url();
  return !view->isLoading() && !current.isEmpty() && !current.isLocalFile();
}

void LogUpdateError(const QString& error) {
  if (!error.isEmpty()) qWarning().noquote() << foundation::Format(u"[ERROR] Dashboard update error: %@", {error});
}

bool IsWebPage(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Only these schemes are ever handed to the desktop; anything else a page links to is dropped.
bool MayOpenOutside(const QUrl& url) { return IsWebPage(url) || url.scheme().toLower() == QLatin1String("mailto"); }

// An http URL with an empty path names "/": the view reports "http://localhost:8080" as
// "http://localhost:8080/", which is no reason to load the page again.
QUrl WithRootPath(QUrl url) {
  if (url.path().isEmpty() && !url.host().isEmpty()) url.setPath(QStringLiteral("/"));
  return url;
}

bool SameHostAndPort(const QUrl& current, const QUrl& target) {
  return !current.host().isEmpty() && !target.host().isEmpty() && current.host() == target.host() &&
         current.port() == target.port();
}

}  // namespace

VODashboardViewController::VODashboardViewController(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::VODashboardViewController>()) {
  ui_->setupUi(this);
  requestUpdate_ = new VOScriptMessageHandler(this);
  requestUpdate_->setObjectName(QStringLiteral("requestUpdate"));
  connect(requestUpdate_, &VOScriptMessageHandler::didReceiveScriptMessage, this, [this] { refreshState(); });
  foundation::UserDefaults::Standard().registerDefaults({{kUpdateIntervalKey, kDefaultUpdateInterval}});
}

VODashboardViewController::~VODashboardViewController() {
  viewWillDisappear();
  // The view outlives this part of the controller by a moment; its page must not ask it then.
  if (view_) view_->setNavigationPolicy({});
}

void VODashboardViewController::makeDashboardView() {
  if (view_) return;
  view_ = new VOAppearanceSavvyWebView(this);
  view_->setObjectName(QStringLiteral("dashboardView"));
  view_->setNavigationPolicy([this](const QUrl& url, QWebEnginePage::NavigationType type, bool) {
    return webViewDecidePolicyForNavigationAction(url, type);
  });
  view_->addScriptMessageHandler(requestUpdate_);
  ui_->dashboardLayout->addWidget(view_);
  qCInfo(lcDashboard) << "dashboard: web view made";
  emit dashboardViewLoaded(view_);
}

const QList<VODashboardViewController::ObservedPath>& VODashboardViewController::observeDocumentPaths() {
  static const QList<ObservedPath> paths = {
      {"administratorURL", "administratorURLDidChange()"},
      {"stateLastModified", "documentStateDidChange()"},
      {"dashboardAutoUpdate", "documentStateDidChange()"},
      {"ostrelExpires", "hostNameExpiresDidChange()", true},
      {"optionErrors", "optionErrorsDidChange()", true},
      {"keepAwakeProblem", "applicationProblemsDidChange()", true},
      {"passwordProblem", "applicationProblemsDidChange()", true},
  };
  return paths;
}

void VODashboardViewController::setDocument(QObject* document) {
  if (document_ == document) return;
  const bool appeared = appeared_;
  viewWillDisappear();
  document_ = document;
  if (appeared) viewWillAppear();
  emit documentChanged();
}

QUrl VODashboardViewController::fallbackPageURL() {
  return QUrl::fromLocalFile(foundation::Bundle::Main().directory() + QStringLiteral("/../sites/noservice/index.html"))
      .adjusted(QUrl::NormalizePathSegments);
}

void VODashboardViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) viewWillAppear();
}

void VODashboardViewController::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) viewWillDisappear();
}

namespace {

// The panes that have appeared: the first web view of the process waits for every one of
// their sites, since starting the engine holds the main thread that their starts need.
QList<QPointer<VODashboardViewController>>& AppearedPanes() {
  static QList<QPointer<VODashboardViewController>> panes;
  return panes;
}

bool EngineStarted = false;

}  // namespace

bool VODashboardViewController::waitsForSite() const {
  return document_ != nullptr && startingObservation_ && !waitedLongEnough_ &&
         document_->property("siteStarting").toBool();
}

void VODashboardViewController::viewWillAppear() {
  if (appeared_) return;
  appeared_ = true;
  AppearedPanes().append(this);
  if (!view_ && document_ != nullptr) {
    const QMetaObject* type = document_->metaObject();
    const QMetaProperty starting = type->property(type->indexOfProperty("siteStarting"));
    if (starting.isValid() && starting.hasNotifySignal())
      startingObservation_ = connect(document_, starting.notifySignal(), this,
                                     metaObject()->method(metaObject()->indexOfSlot("siteStartingDidChange()")));
  }
  if (waitsForSite()) {
    // A service that hangs before it publishes anything must not keep the dashboards blank:
    // after a while the pane shows what there is (the fallback page, most likely).
    QTimer::singleShot(kLongestWaitForSite, this, [this] {
      waitedLongEnough_ = true;
      siteStartingDidChange();
    });
  }
  siteStartingDidChange();
}

void VODashboardViewController::siteStartingDidChange() {
  if (!appeared_ || showing_ || waitsForSite()) return;
  if (!EngineStarted) {
    for (const auto& pane : std::as_const(AppearedPanes()))
      if (pane && pane->waitsForSite()) return;
  }
  startShowing();
  // The engine runs now: the other panes whose sites have started need not wait any more.
  for (const auto& pane : QList(AppearedPanes()))
    if (pane && pane != this) pane->siteStartingDidChange();
}

void VODashboardViewController::startShowing() {
  disconnect(startingObservation_);
  startingObservation_ = {};
  showing_ = true;
  EngineStarted = true;
  makeDashboardView();
  observeDocument();
  loadingObservation_ = connect(view_, &VOAppearanceSavvyWebView::loadingChanged, this, &VODashboardViewController::loadingDidChange);
}

void VODashboardViewController::viewWillDisappear() {
  if (!appeared_) return;
  appeared_ = false;
  AppearedPanes().removeAll(this);
  disconnect(startingObservation_);
  startingObservation_ = {};
  if (!std::exchange(showing_, false)) {
    // A pane that goes while it waits lets the others start, from the event loop: this one
    // may be on its way out.
    for (const auto& pane : std::as_const(AppearedPanes()))
      if (pane) QMetaObject::invokeMethod(pane, &VODashboardViewController::siteStartingDidChange, Qt::QueuedConnection);
    return;
  }
  disconnect(loadingObservation_);
  stopObservingDocument();
}

void VODashboardViewController::observeDocument() {
  if (document_ == nullptr) {
    // No document is no service: the fallback page.
    loadURL(QUrl());
    return;
  }
  const QMetaObject* type = document_->metaObject();
  for (const ObservedPath& path : observeDocumentPaths()) {
    QMetaProperty property = type->property(type->indexOfProperty(path.key));
    QMetaMethod reaction = metaObject()->method(metaObject()->indexOfSlot(path.reaction));
    if (!property.isValid() && path.optional) continue;
    if (!property.isValid() || !property.hasNotifySignal()) {
      qWarning().noquote() << foundation::Format(u"[ERROR] Dashboard document %@ has no observable %@",
                                                 {type->className(), path.key});
      continue;
    }
    observations_.append(connect(document_, property.notifySignal(), this, reaction));
    // The initial value, as each appearance of the view starts from the document's state.
    reaction.invoke(this, Qt::DirectConnection);
  }
}

void VODashboardViewController::stopObservingDocument() {
  for (const QMetaObject::Connection& connection : std::as_const(observations_)) disconnect(connection);
  observations_.clear();
}

void VODashboardViewController::administratorURLDidChange() {
  loadURL(document_ != nullptr ? document_->property("administratorURL").toUrl() : QUrl());
}

void VODashboardViewController::documentStateDidChange() { refreshState(); }

void VODashboardViewController::hostNameExpiresDidChange() { tellHostNameExpires(); }

void VODashboardViewController::optionErrorsDidChange() { tellOptionErrors(); }
void VODashboardViewController::applicationProblemsDidChange() { tellApplicationProblems(); }

void VODashboardViewController::loadingDidChange() {
  if (HasScriptInterface(dashboardView())) qCInfo(lcDashboard).noquote() << "dashboard: loaded" << dashboardView()->url().toString();
  refreshState();
  // A page that has just loaded learns the appearance it starts in.
  dashboardView()->viewDidChangeEffectiveAppearance();
}

void VODashboardViewController::loadURL(const QUrl& url) {
  // Never inside an observation: the load runs from the event loop.
  foundation::PostToMainThread(this, [this, url] {
    VOAppearanceSavvyWebView* view = dashboardView();
    if (view == nullptr) return;
    if (url.isEmpty() || !url.isValid()) {
      view->load(fallbackPageURL());
    } else if (WithRootPath(view->url()) != WithRootPath(url)) {
      view->load(url);
    }
  });
}

void VODashboardViewController::refreshState() {
  VOAppearanceSavvyWebView* view = dashboardView();
  if (!HasScriptInterface(view)) return;
  const bool autoUpdate = document_ != nullptr && document_->property("dashboardAutoUpdate").toBool();
  const qint64 interval = autoUpdate ? foundation::UserDefaults::Standard().integerForKey(kUpdateIntervalKey) : 0;
  view->evaluateJavaScript(foundation::Format(u"externalDidUpdateState(); autoUpdate(%ld);", {interval}), LogUpdateError);
  tellHostNameExpires();
  tellApplicationProblems();
  tellOptionErrors();
}

void VODashboardViewController::tellOptionErrors() {
  VOAppearanceSavvyWebView* view = dashboardView();
  if (!HasScriptInterface(view)) return;
  const QVariantList errors = document_ != nullptr ? document_->property("optionErrors").toList() : QVariantList();
  // The texts travel as one JSON literal, never as script.
  const QString list = QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(errors)).toJson(QJsonDocument::Compact));
  view->evaluateJavaScript(
      foundation::Format(u"if (typeof(externalOptionErrors) == 'function') externalOptionErrors(%@);", {list}),
      LogUpdateError);
}

void VODashboardViewController::tellHostNameExpires() {
  VOAppearanceSavvyWebView* view = dashboardView();
  if (!HasScriptInterface(view)) return;
  // Invalid while a refresh runs and the 1970 date without a host name: both are 0 to the page.
  const QDateTime expires = document_ != nullptr ? document_->property("ostrelExpires").toDateTime() : QDateTime();
  const qint64 seconds = expires.isValid() ? std::max<qint64>(expires.toSecsSinceEpoch(), 0) : 0;
  view->evaluateJavaScript(
      foundation::Format(u"if (typeof(externalHostNameExpires) == 'function') externalHostNameExpires(%ld);", {seconds}),
      LogUpdateError);
}

void VODashboardViewController::tellApplicationProblems() {
  VOAppearanceSavvyWebView* view = dashboardView();
  if (!HasScriptInterface(view)) return;
  // The texts travel as JSON, never as code.
  QJsonArray problems;
  for (const char* key : {"keepAwakeProblem", "passwordProblem"}) {
    const QString problem = document_ != nullptr ? document_->property(key).toString() : QString();
    if (!problem.isEmpty()) problems.append(problem);
  }
  const QString literal = QString::fromUtf8(QJsonDocument(problems).toJson(QJsonDocument::Compact));
  view->evaluateJavaScript(
      foundation::Format(u"if (typeof(externalApplicationProblems) == 'function') externalApplicationProblems(%@);", {literal}),
      LogUpdateError);
}

bool VODashboardViewController::webViewDecidePolicyForNavigationAction(const QUrl& url, QWebEnginePage::NavigationType type) {
  if (type != QWebEnginePage::NavigationTypeLinkClicked) return true;
  // A page of the dashboard's own host and port stays. Only web pages: the view hands a
  // scheme it cannot show to the desktop once the navigation is allowed.
  if (IsWebPage(url) && SameHostAndPort(dashboardView()->url(), url)) return true;
  // Every other link leaves for the desktop's browser, and the view stays where it is.
  if (MayOpenOutside(url)) QDesktopServices::openUrl(url);
  return false;
}
