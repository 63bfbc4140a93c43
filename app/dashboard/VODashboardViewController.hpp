#pragma once
// The dashboard pane of a document window: the service's dashboard page at the document's
// administration URL, or the fallback page while no service runs. The page is told by
// script each time the document asks the service for its state, and links that leave the
// dashboard's origin go to the desktop's browser.
//
// The document is any object with the properties administratorURL (QUrl), stateLastModified
// (QDateTime) and dashboardAutoUpdate (bool) and their change signals; they are observed
// while the pane is shown. A document may also have ostrelExpires (QDateTime), when its host
// name expires, which the page is told with the state; without it the expiry is unknown.
// A document may have optionErrors (a list of maps of "option" and "message"): what the
// service refused or the document could not read, which the page lists as needing attention.
// Likewise keepAwakeProblem and passwordProblem (QString), problems the application knows of.
//
// The web view is made when the pane first shows, so a window that never shows starts no web
// engine. A document may have siteStarting (bool): while it is true the view waits (ten
// seconds at most), and the main thread stays with the start of the site (the engine's first
// start takes it for most of a second).
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>
#include <memory>

class VOAppearanceSavvyWebView;
class VOScriptMessageHandler;
namespace Ui {
class VODashboardViewController;
}

class VODashboardViewController : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QObject* document READ document WRITE setDocument NOTIFY documentChanged)

 public:
  explicit VODashboardViewController(QWidget* parent = nullptr);
  ~VODashboardViewController() override;

  QObject* document() const { return document_; }
  void setDocument(QObject* document);
  // The web view; none before the pane first showed with its document's site started.
  VOAppearanceSavvyWebView* dashboardView() const { return view_; }

  // The observed document properties, each with the slot that reacts to its change.
  struct ObservedPath {
    const char* key;
    const char* reaction;
    bool optional = false;  // a document without it is not at fault
  };
  static const QList<ObservedPath>& observeDocumentPaths();

  // Loads `url`, or the fallback page for an empty URL, a moment later; a URL that the view
  // already shows is not loaded again.
  void loadURL(const QUrl& url);
  // Tells a loaded dashboard page that the state was fetched, its refresh interval, and when
  // the host name expires.
  void refreshState();
  // Tells a loaded dashboard page that defines externalHostNameExpires when the host name
  // expires: seconds since 1970, 0 when that is unknown or there is none.
  void tellHostNameExpires();
  // Tells a loaded dashboard page that defines externalOptionErrors the document's
  // optionErrors, an empty list without them.
  void tellOptionErrors();
  // Tells a loaded dashboard page that defines externalApplicationProblems what the
  // application itself knows is wrong with the site (the computer can't be kept awake, users
  // can no longer sign in): a list of texts, empty for nothing.
  void tellApplicationProblems();
  // The link policy: false when the view must not follow the navigation.
  bool webViewDecidePolicyForNavigationAction(const QUrl& url, QWebEnginePage::NavigationType type);

  // The fallback page among the program's resources (sites/noservice/index.html).
  static QUrl fallbackPageURL();

 signals:
  void documentChanged();
  void dashboardViewLoaded(VOAppearanceSavvyWebView* view);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private slots:
  void administratorURLDidChange();
  void documentStateDidChange();
  void hostNameExpiresDidChange();
  void optionErrorsDidChange();
  void applicationProblemsDidChange();
  void loadingDidChange();
  void siteStartingDidChange();

 private:
  void viewWillAppear();
  void viewWillDisappear();
  // Makes the web view once, then observes the document and the view's loading.
  void startShowing();
  // Whether the document's site is still starting (and the pane observes that).
  bool waitsForSite() const;
  void makeDashboardView();
  void observeDocument();
  void stopObservingDocument();

  std::unique_ptr<Ui::VODashboardViewController> ui_;
  VOScriptMessageHandler* requestUpdate_ = nullptr;
  QPointer<QObject> document_;
  VOAppearanceSavvyWebView* view_ = nullptr;
  bool appeared_ = false;
  bool showing_ = false;  // appeared, with the view observing the document
  bool waitedLongEnough_ = false;  // for a site that did not finish starting
  QMetaObject::Connection startingObservation_;
  QList<QMetaObject::Connection> observations_;  // of the document
  QMetaObject::Connection loadingObservation_;
};
