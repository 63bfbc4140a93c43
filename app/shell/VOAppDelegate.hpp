#pragma once
// The application's frame: makes the long-lived controllers at start-up in a fixed order,
// wires them together, asks for the domain once after launch, brings back the windows of
// the last session, answers the application-wide actions of the main menu, and quits in
// order (documents reviewed, the session's state written, the bindings removed).
//
//   VOAppDelegate delegate(&router);
//   delegate.applicationWillFinishLaunching();   // the controllers, in order
//   delegate.restoreSession(folders);            // last session's windows, then folders
//   delegate.applicationDidFinishLaunching();    // the one domain refresh
//
// Start-up order: the power controller; the document controller (the shared one, or the
// error "application.error.documentcontroller" is presented and start-up goes on); the
// activity window controller, following the main window's document; the network window
// controller and the network controller; the document controller's ostrelDomain and
// ostrelExpires bound to the network controller's; the preferences window controller with keepAwakeActive bound
// to the power controller's active; the software updater. Each step is written to the
// logging category "ostrel.shell" (info), so a run can show it.
//
// The delegate owns every controller it makes for the life of the process. Main thread only.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

#include "ui/document.hpp"
#include "ui/restoration.hpp"

class QAction;
class QMainWindow;
class QWidget;
class VeskActivityWindowController;
class VeskOstrelNetworkController;
class VeskOstrelNetworkWindowController;
class VODocumentController;
class VOMainMenu;
class VOPowerController;
class VOPreferencesWindowController;
class VOUpdateController;
class VOUpdateWindowController;
namespace ui {
class ActionRouter;
class Document;
}  // namespace ui

class VOAppDelegate : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool serving READ serving)
  Q_PROPERTY(bool scriptingKeepAwake READ scriptingKeepAwake WRITE setScriptingKeepAwake)

 public:
  // The identifier of the preferences window for restoration.
  static const QString kPreferencesIdentifier;
  // The support address the Help menu writes to.
  static const QString kSupportAddress;
  // The option of a later start's hand-over that says its paths are folders to publish.
  static constexpr char kServeOption[] = "vesk.ostrel.serve";

  // `router` carries the main menu's actions; the delegate adds itself and the document
  // controller as application targets. `restoration` keeps the session's state.
  explicit VOAppDelegate(ui::ActionRouter* router, const QString& restorationPath = ui::Restoration::DefaultPath(),
                         QObject* parent = nullptr);
  ~VOAppDelegate() override;

  // ---- the application's life ----
  // The start-up wiring, in the order above.
  void applicationWillFinishLaunching();
  // Reopens the last session's documents and windows, then opens `urls` (openURLs); with
  // nothing to show, untitled documents of a session that ended without closing them are
  // offered, else a new one opens.
  void restoreSession(const QList<QUrl>& urls, bool serveFolders = false);
  // The one domain refresh of each launch.
  void applicationDidFinishLaunching();
  // Removes the two bindings: keepAwakeActive, then ostrelDomain and ostrelExpires. Once.
  void applicationWillTerminate();

  // The window of an application window's identifier: the activity, network or preferences
  // window; none for any other.
  QWidget* restoreWindowWithIdentifier(const QString& identifier);
  // What the desktop or a second start hands over: a site for each local folder (one that
  // a document serves already comes forward), the site document of each local file. Any
  // other URL is refused with "application.error.open" and opens nothing. With
  // `serveFolders` (--serve) each URL is a folder to publish, and anything else is refused as
  // not being one. Every refusal is also shown; returns their texts.
  QStringList openURLs(const QList<QUrl>& urls, bool serveFolders = false);

  // ---- derived values ----
  // True while at least one open document serves.
  bool serving() const;
  // The user default "keep-awake", for scripts.
  bool scriptingKeepAwake() const;
  void setScriptingKeepAwake(bool keepAwake);

  // ---- the controllers ----
  VOPowerController* powerController() const { return powerController_.get(); }
  VODocumentController* documentController() const { return documentController_.get(); }
  VeskActivityWindowController* activityWindowController() const { return activityWindowController_.get(); }
  VeskOstrelNetworkWindowController* networkWindowController() const { return networkWindowController_.get(); }
  VeskOstrelNetworkController* networkController() const { return networkController_.get(); }
  VOPreferencesWindowController* preferencesWindowController() const { return preferencesWindowController_.get(); }
  VOUpdateWindowController* softwareUpdater() const { return softwareUpdater_.get(); }
  VOMainMenu* mainMenu() const { return mainMenu_.get(); }
  ui::ActionRouter* router() const { return router_; }

  // Where "Check for Updates…" looks: the Info.json key "VOUpdateFeedURL".
  static QUrl UpdateFeedURL();
  // The "mailto:" address of requestSupport: address, subject and body.
  static QUrl SupportURL();
  // Where requestSupport and relaunch hand their work (replaceable for tests).
  using URLOpener = std::function<bool(const QUrl&)>;
  void setURLOpener(URLOpener opener) { openURL_ = std::move(opener); }

 public slots:
  void showActivity();
  void showNetwork();
  void showPreferences();
  void checkForUpdates();
  void requestSupport();
  // The application is started again without anything to open (a launcher, the desktop's
  // activation): the site window in front comes forward, or, with none, a new site opens as
  // at the first start, so a start always shows a site window.
  void reopen();
  // Quits: reviews the documents (the person may cancel), writes the session's state,
  // removes the bindings and leaves the event loop.
  void terminate();

 signals:
  // The application has written its state and is about to leave the event loop.
  void willTerminate();

 private:
  // The activity, network and preferences windows: the main menu, Escape and Close.
  void adoptApplicationWindow(QWidget* window);
  void placeApplicationWindow(QWidget* window, int step);
  void trackMainDocument(ui::Document* document);
  void traceActivityWindow();
  void relaunch();
  void finishTerminating();

  ui::ActionRouter* router_;
  ui::Restoration restoration_;
  std::unique_ptr<VOPowerController> powerController_;
  std::unique_ptr<VODocumentController> documentController_;
  std::unique_ptr<VeskActivityWindowController> activityWindowController_;
  std::unique_ptr<VeskOstrelNetworkWindowController> networkWindowController_;
  std::unique_ptr<VeskOstrelNetworkController> networkController_;
  std::unique_ptr<VOPreferencesWindowController> preferencesWindowController_;
  std::unique_ptr<VOUpdateController> updateController_;
  std::unique_ptr<VOUpdateWindowController> softwareUpdater_;
  std::unique_ptr<VOMainMenu> mainMenu_;
  QMetaObject::Connection ostrelDomainBinding_;
  QMetaObject::Connection ostrelExpiresBinding_;
  QPointer<ui::Document> shownDocument_;  // the activity window's
  bool refreshed_ = false;
  bool terminating_ = false;
  bool terminated_ = false;
  bool relaunchAfterTerminating_ = false;
  URLOpener openURL_;
};
