#include "VOAppearanceSavvyWebView.hpp"

#include <QEvent>
#include <QFile>
#include <QPalette>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QtDebug>

#include "foundation/format.hpp"

namespace {

// Exposes every object of the channel to the page under window.ostrelMessageHandlers.
constexpr const char* kBridgeScript = R"JS(
(function () {
  "use strict";
  if (typeof qt === "undefined" || !qt.webChannelTransport || window.ostrelMessageHandlers) return;
  var handlers = {};
  Object.defineProperty(window, "ostrelMessageHandlers", { value: handlers });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    Object.keys(channel.objects).forEach(function (name) { handlers[name] = channel.objects[name]; });
  });
})();
)JS";

QWebEngineScript DocumentScript(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

// The view's page: navigation requests go to the view's policy; a request for a new window
// gets a page of its own that only reports the first URL it is sent to.
class VOAppearanceSavvyWebView::Page : public QWebEnginePage {
 public:
  Page(VOAppearanceSavvyWebView* view, QWebEngineProfile* profile) : QWebEnginePage(profile, view), view_(view) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    return view_ == nullptr || view_->decidePolicy(url, type, isMainFrame);
  }

  QWebEnginePage* createWindow(WebWindowType) override {
    // The link that asked for the window is judged like any other activated link; the
    // window itself never comes to be.
    return new WindowRequest(view_, profile());
  }

 private:
  class WindowRequest : public QWebEnginePage {
   public:
    WindowRequest(VOAppearanceSavvyWebView* view, QWebEngineProfile* profile) : QWebEnginePage(profile, view), view_(view) {}

   protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
      if (!decided_) {
        decided_ = true;
        if (view_ != nullptr) view_->decidePolicy(url, NavigationTypeLinkClicked, true);
        deleteLater();
      }
      return false;
    }

   private:
    QPointer<VOAppearanceSavvyWebView> view_;
    bool decided_ = false;
  };

  QPointer<VOAppearanceSavvyWebView> view_;
};

void VOAppearanceSavvyWebView::PrepareApplication() {
  // A dashboard is a small page. Drawn with OpenGL, every view holds a context and frame
  // buffers of its own in the application (about 25 MiB a window where the driver renders
  // in software, as on servers and virtual machines) and the driver loads while the
  // application starts; drawn in software, a view holds only its image and nothing loads
  // before the first page.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // Nothing else in the application draws with OpenGL either, yet the X11 platform would
  // load the GL driver while the application starts (about 0.4 s here, also for a second
  // start that only hands its folders to the running one). A choice made in the
  // environment stays.
  if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
}

VOAppearanceSavvyWebView::VOAppearanceSavvyWebView(QWidget* parent) : QWebEngineView(parent) {
  auto* page = new Page(this, QWebEngineProfile::defaultProfile());
  // Pages open no windows by script; a link with a target still comes to the policy.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  // A page that cannot load (its service gone, its files removed) leaves the view empty
  // rather than showing the engine's own error page; the application says what failed.
  page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  page->setBackgroundColor(palette().color(QPalette::Window));
  setPage(page);
  connect(page, &QWebEnginePage::loadingChanged, this, [this] { emit loadingChanged(); });
  lastAppearance_ = effectiveAppearanceName();
  didInitialize_ = true;
}

VOAppearanceSavvyWebView::~VOAppearanceSavvyWebView() = default;

bool VOAppearanceSavvyWebView::isLoading() const { return page()->isLoading(); }

QString VOAppearanceSavvyWebView::effectiveAppearanceName() const {
  const QPalette& colours = palette();
  bool dark = colours.color(QPalette::Window).lightness() < colours.color(QPalette::WindowText).lightness();
  return dark ? QStringLiteral("dark") : QStringLiteral("light");
}

void VOAppearanceSavvyWebView::viewDidChangeEffectiveAppearance() {
  if (!didInitialize_ || isLoading()) return;
  QString script = foundation::Format(
      u"if (typeof(webKitAppearanceDidChange) == 'function') { webKitAppearanceDidChange(\"%@\"); };",
      {effectiveAppearanceName()});
  evaluateJavaScript(script, [](const QString& error) {
    if (!error.isEmpty()) qWarning().noquote() << foundation::Format(u"[ERROR] webKitAppearanceDidChange call in WebView: %@", {error});
  });
}

void VOAppearanceSavvyWebView::evaluateJavaScript(const QString& script, std::function<void(const QString&)> completion) {
  // runJavaScript reports no errors: the wrapper catches what the script throws and returns
  // its text, so a page without the called function neither fails nor logs in its console.
  QString wrapped = foundation::Format(
      u"(function () { try { %@\n; return null; } catch (error) { return String(error) || \"Error\"; } })();", {script});
  page()->runJavaScript(wrapped, [completion = std::move(completion)](const QVariant& result) {
    if (completion) completion(result.typeId() == QMetaType::QString ? result.toString() : QString());
  });
}

void VOAppearanceSavvyWebView::addScriptMessageHandler(VOScriptMessageHandler* handler) {
  installScriptBridge();
  channel_->registerObject(handler->objectName(), handler);
}

void VOAppearanceSavvyWebView::installScriptBridge() {
  if (channel_ != nullptr) return;
  channel_ = new QWebChannel(this);
  page()->setWebChannel(channel_, QWebEngineScript::MainWorld);
  QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!library.open(QIODevice::ReadOnly)) {
    qWarning().noquote() << "[ERROR] The web channel's script is missing; the page cannot reach the application.";
    return;
  }
  QWebEngineScriptCollection& scripts = page()->scripts();
  scripts.insert(DocumentScript(QStringLiteral("qwebchannel.js"), QString::fromUtf8(library.readAll())));
  scripts.insert(DocumentScript(QStringLiteral("ostrelMessageHandlers"), QString::fromLatin1(kBridgeScript)));
}

bool VOAppearanceSavvyWebView::decidePolicy(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame) const {
  return !navigationPolicy_ || navigationPolicy_(url, type, isMainFrame);
}

void VOAppearanceSavvyWebView::changeEvent(QEvent* event) {
  QWebEngineView::changeEvent(event);
  if (event->type() != QEvent::PaletteChange || !didInitialize_) return;
  page()->setBackgroundColor(palette().color(QPalette::Window));
  QString name = effectiveAppearanceName();
  if (name == lastAppearance_) return;
  lastAppearance_ = name;
  viewDidChangeEffectiveAppearance();
}
