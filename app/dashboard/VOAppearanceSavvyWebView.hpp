#pragma once
// The dashboard's web view: a QWebEngineView that tells the loaded page when the desktop's
// appearance (light or dark) changes, runs scripts so that a page error never escapes, asks
// a navigation policy before following a link, and carries script messages from the page to
// the application over one web channel.
//
// Page side of the script messages: for each handler added with addScriptMessageHandler, the
// page finds window.ostrelMessageHandlers[name] once the channel is up, and calls
// postMessage(body) on it. A page loaded in a plain browser finds no such object.
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

class QWebChannel;

// The page's end of one script message: the object registered under the message's name,
// with the one slot the page calls.
class VOScriptMessageHandler : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 public slots:
  void postMessage(const QJsonValue& body) { emit didReceiveScriptMessage(objectName(), body); }

 signals:
  void didReceiveScriptMessage(const QString& name, const QJsonValue& body);
};

class VOAppearanceSavvyWebView : public QWebEngineView {
  Q_OBJECT
  Q_PROPERTY(bool loading READ isLoading NOTIFY loadingChanged)

 public:
  // Decides whether a navigation of the view's page may go ahead; true lets it. A link that
  // asks for a new window is asked about as an activated link and never opens a window here.
  using NavigationPolicy = std::function<bool(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame)>;

  explicit VOAppearanceSavvyWebView(QWidget* parent = nullptr);
  ~VOAppearanceSavvyWebView() override;

  // Call before the application object exists: the views draw their pages in software.
  static void PrepareApplication();

  bool didInitialize() const { return didInitialize_; }
  bool isLoading() const;

  // "light" or "dark", from the palette's window and text colours.
  QString effectiveAppearanceName() const;
  // Tells the page the appearance when it defines webKitAppearanceDidChange; nothing while
  // the view is still being made or is loading.
  void viewDidChangeEffectiveAppearance();

  // Runs `script` in the page inside a try block; `completion`, when given, gets the text of
  // what the script threw, or an empty text.
  void evaluateJavaScript(const QString& script, std::function<void(const QString& error)> completion = {});

  void setNavigationPolicy(NavigationPolicy policy) { navigationPolicy_ = std::move(policy); }

  // Registers `handler` under its objectName(): the page's postMessage on it reaches
  // handler->didReceiveScriptMessage. Call before loading a page.
  void addScriptMessageHandler(VOScriptMessageHandler* handler);

 signals:
  void loadingChanged();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  class Page;
  friend class Page;
  bool decidePolicy(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame) const;
  void installScriptBridge();

  bool didInitialize_ = false;
  QString lastAppearance_;
  NavigationPolicy navigationPolicy_;
  QWebChannel* channel_ = nullptr;
};
