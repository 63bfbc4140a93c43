// The dashboard pane offscreen, against the real web-server service serving a recording test
// page as its dashboard: which page shows when, which calls reach the page, and where links go.
#include "VODashboardViewController.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPalette>
#include <QTemporaryDir>
#include <optional>
#include <memory>

#include "VOAppearanceSavvyWebView.hpp"
#include "VODocument.hpp"
#include "dashboard_support.hpp"
#include "foundation/user_defaults.hpp"

namespace {

// What the recording page has been told so far.
QStringList Calls(QWebEngineView* view) {
  QStringList calls;
  const QJsonArray recorded = QJsonDocument::fromJson(RunScript(view, QStringLiteral("JSON.stringify(window.calls || [])"))
                                                          .toString()
                                                          .toUtf8())
                                  .array();
  for (const auto& call : recorded) calls.append(call.toString());
  return calls;
}

// The expiries the recording page has been told so far, in seconds since 1970.
QList<qint64> Expiries(QWebEngineView* view) {
  QList<qint64> expiries;
  const QVariantList told = RunScript(view, QStringLiteral("window.expiries || []")).toList();
  for (const QVariant& seconds : told) expiries.append(seconds.toLongLong());
  return expiries;
}

QStringList Errors() {
  QStringList errors;
  for (const QString& message : LoggedMessages()) {
    if (message.startsWith(QLatin1String("[ERROR]"))) errors.append(message);
  }
  return errors;
}

// Stands in for the desktop's URL handlers.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.append(url); }
};

class Dashboard : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new ServiceProcess({QStringLiteral("-dashboard"), TestPages() + QStringLiteral("/recording")});
    ASSERT_TRUE(service->started());
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(service, nullptr);
    foundation::UserDefaults::Standard().removeObject(QStringLiteral("dashboardUpdateInterval"));
    LoggedMessages().clear();
    controller.resize(640, 480);
    controller.setDocument(&document);
    controller.show();
    view = controller.dashboardView();
  }

  // Shows the recording page and waits until it has loaded.
  void ShowRecordingPage() {
    document.setAdministratorURL(service->administratorURL());
    ASSERT_TRUE(WaitForPage(view, service->administratorURL()));
    // The pane's own reaction to the finished load comes through the event loop too.
    ASSERT_TRUE(WaitFor([this] { return Calls(view).size() >= 3; }, kDeadline));
  }

  static ServiceProcess* service;
  DocumentStandIn document;
  VODashboardViewController controller;
  VOAppearanceSavvyWebView* view = nullptr;
};

ServiceProcess* Dashboard::service = nullptr;

const QString kLoadedCalls = QStringLiteral("externalDidUpdateState,autoUpdate(%1),webKitAppearanceDidChange(light)");

TEST_F(Dashboard, ShowsTheFallbackPageWithoutAServiceAndTheDashboardWithOne) {
  const QUrl fallback = VODashboardViewController::fallbackPageURL();
  ASSERT_TRUE(QFileInfo(fallback.toLocalFile()).isFile()) << fallback.toString().toStdString();
  ASSERT_TRUE(WaitForPage(view, fallback));
  document.fetchState();  // the fallback page has no script interface: nothing is called
  EXPECT_EQ(RunScript(view, QStringLiteral("typeof externalDidUpdateState")).toString(), "undefined");

  int loads = 0;
  QObject::connect(view, &QWebEngineView::loadStarted, [&] { ++loads; });
  ShowRecordingPage();
  // Loading the page counts as one state fetch and tells it the appearance.
  EXPECT_EQ(Calls(view).join(','), kLoadedCalls.arg(5000));
  for (int i = 0; i < 3; ++i) document.fetchState();
  EXPECT_EQ(Calls(view).count(QStringLiteral("externalDidUpdateState")), 4);
  EXPECT_EQ(Calls(view).count(QStringLiteral("autoUpdate(5000)")), 4);

  // The same URL again (also as the view writes it, with its "/") loads nothing.
  document.setAdministratorURL(service->administratorURL());
  document.setAdministratorURL(service->administratorURL().resolved(QUrl(QStringLiteral("/"))));
  document.fetchState();
  EXPECT_EQ(Calls(view).count(QStringLiteral("externalDidUpdateState")), 5);
  EXPECT_EQ(loads, 1);

  // The service ended: back to the fallback page.
  document.setAdministratorURL(QUrl());
  ASSERT_TRUE(WaitForPage(view, fallback));
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
}

TEST(DashboardView, APageThatCannotLoadShowsNoEngineErrorPage) {
  // The dashboard's files gone, as when the version's tree was removed under the application.
  QTemporaryDir removed;
  VOAppearanceSavvyWebView view;
  view.resize(640, 480);
  view.show();
  bool finished = false, ok = true;
  QObject::connect(&view, &QWebEngineView::loadFinished, &view, [&](bool success) {
    finished = true;
    ok = success;
  });
  view.load(QUrl::fromLocalFile(removed.path() + QStringLiteral("/dashboard/index.html")));
  ASSERT_TRUE(WaitFor([&] { return finished && !view.page()->isLoading(); }, kDeadline));
  EXPECT_FALSE(ok);
  auto shown = std::make_shared<std::optional<QString>>();
  view.page()->toPlainText([shown](const QString& text) { *shown = text; });
  ASSERT_TRUE(WaitFor([&] { return shown->has_value(); }, kDeadline));
  EXPECT_TRUE((*shown)->trimmed().isEmpty()) << (*shown)->toStdString();
}

TEST_F(Dashboard, TellsThePageItsIntervalAndAnswersItsRequests) {
  foundation::UserDefaults::Standard().setObject(QStringLiteral("dashboardUpdateInterval"), 1500);
  ShowRecordingPage();
  EXPECT_EQ(Calls(view).join(','), kLoadedCalls.arg(1500));

  // Auto-update off: the page is still told of every fetch, with the interval 0.
  document.setDashboardAutoUpdate(false);
  document.fetchState();
  EXPECT_EQ(Calls(view).mid(3).join(','), "externalDidUpdateState,autoUpdate(0),externalDidUpdateState,autoUpdate(0)");

  // The page's "requestUpdate" message (its body is ignored) gets both calls again.
  ASSERT_TRUE(WaitFor([&] {
    return RunScript(view, QStringLiteral("typeof (window.ostrelMessageHandlers || {}).requestUpdate")).toString() == "object";
  }, kDeadline));
  RunScript(view, QStringLiteral("ostrelMessageHandlers.requestUpdate.postMessage({ignored: true}); 0"));
  ASSERT_TRUE(WaitFor([&] { return Calls(view).size() == 9; }, kDeadline)) << Calls(view).join(',').toStdString();
  EXPECT_EQ(Calls(view).mid(7).join(','), "externalDidUpdateState,autoUpdate(0)");
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
}

TEST_F(Dashboard, CallsTheAppearanceFunctionOnlyWhereThePageDefinesIt) {
  const QPalette light = QApplication::palette();
  QPalette dark = light;
  dark.setColor(QPalette::Window, QColor(0x20, 0x1e, 0x1c));
  dark.setColor(QPalette::WindowText, QColor(0xee, 0xe6, 0xdd));

  ShowRecordingPage();
  QApplication::setPalette(dark);
  ASSERT_TRUE(WaitFor([&] { return Calls(view).last() == "webKitAppearanceDidChange(dark)"; }));
  EXPECT_EQ(view->effectiveAppearanceName(), "dark");
  // A palette change that keeps the appearance does not call again.
  dark.setColor(QPalette::Button, QColor(0x30, 0x30, 0x30));
  QApplication::setPalette(dark);
  ASSERT_TRUE(WaitFor([&] { return view->palette().color(QPalette::Button) == dark.color(QPalette::Button); }));
  EXPECT_EQ(Calls(view).count(QStringLiteral("webKitAppearanceDidChange(dark)")), 1);

  // A page of the same origin without the script interface: the state call fails and is
  // logged, the appearance call is never made, and the page itself never sees an error.
  const QUrl plain = service->administratorURL().resolved(QUrl(QStringLiteral("/plain.html")));
  RunScript(view, QStringLiteral("location.href = '/plain.html'; 0"));
  ASSERT_TRUE(WaitForPage(view, plain));
  RunScript(view, QStringLiteral("window.raised = 0; window.addEventListener('error', () => { window.raised += 1; }); 0"));
  QApplication::setPalette(light);
  ASSERT_TRUE(WaitFor([&] { return view->effectiveAppearanceName() == "light"; }));
  document.fetchState();
  // One failed call after the load, one after the fetch; none for the appearance.
  ASSERT_TRUE(WaitFor([] { return Errors().size() >= 2; }, kDeadline)) << Errors().join('\n').toStdString();
  RunScript(view, QStringLiteral("0"));
  EXPECT_EQ(Errors().size(), 2);
  for (const QString& error : Errors()) {
    EXPECT_TRUE(error.startsWith(QLatin1String("[ERROR] Dashboard update error: ReferenceError:"))) << error.toStdString();
  }
  EXPECT_EQ(RunScript(view, QStringLiteral("window.raised")).toInt(), 0);

  // What a page's own functions throw is caught and logged the same way.
  LoggedMessages().clear();
  RunScript(view, QStringLiteral("location.href = '/throwing.html'; 0"));
  ASSERT_TRUE(WaitForPage(view, service->administratorURL().resolved(QUrl(QStringLiteral("/throwing.html")))));
  ASSERT_TRUE(WaitFor([] { return Errors().size() >= 2; })) << Errors().join('\n').toStdString();
  EXPECT_EQ(Errors(), QStringList({"[ERROR] Dashboard update error: Error: no state for you",
                                   "[ERROR] webKitAppearanceDidChange call in WebView: Error: no light for you"}));
}

// A site document that also knows when its host name expires.
class ExpiringDocument : public DocumentStandIn {
  Q_OBJECT
  Q_PROPERTY(QDateTime ostrelExpires READ ostrelExpires NOTIFY ostrelExpiresChanged)

 public:
  QDateTime ostrelExpires() const { return ostrelExpires_; }
  void setOstrelExpires(const QDateTime& expires) {
    ostrelExpires_ = expires;
    emit ostrelExpiresChanged();
  }

 signals:
  void ostrelExpiresChanged();

 private:
  QDateTime ostrelExpires_;
};

TEST_F(Dashboard, TellsThePageWhenTheHostNameExpires) {
  // The stand-in without the property: every call says "unknown", and nothing is logged.
  ShowRecordingPage();
  ASSERT_TRUE(WaitFor([&] { return !Expiries(view).isEmpty(); }));
  EXPECT_EQ(Expiries(view), QList<qint64>{0});

  ExpiringDocument expiring;
  const QDateTime expires = QDateTime::fromSecsSinceEpoch(1'900'000'000, Qt::UTC);
  expiring.setOstrelExpires(expires);
  expiring.setAdministratorURL(service->administratorURL());
  controller.setDocument(&expiring);
  // A new document is observed from its present state: the load call, the state call and
  // the expiry's own initial call each tell it.
  ASSERT_TRUE(WaitFor([&] { return Expiries(view).size() >= 2 && Expiries(view).last() == 1'900'000'000; }));
  RunScript(view, QStringLiteral("window.expiries = []; 0"));

  // Each state fetch tells it again; a change of its own too; a refresh in progress (invalid)
  // and no host name (1970) are both 0.
  expiring.fetchState();
  expiring.setOstrelExpires(expires.addDays(1));
  expiring.setOstrelExpires(QDateTime());
  expiring.setOstrelExpires(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
  ASSERT_TRUE(WaitFor([&] { return Expiries(view).size() >= 4; }));
  EXPECT_EQ(Expiries(view), (QList<qint64>{1'900'000'000, 1'900'086'400, 0, 0}));

  // A same-origin page without the function is never called for the expiry and raises nothing.
  RunScript(view, QStringLiteral("location.href = '/plain.html'; 0"));
  ASSERT_TRUE(WaitForPage(view, service->administratorURL().resolved(QUrl(QStringLiteral("/plain.html")))));
  // The state call after the load fails there (the page lacks that function too); only then listen.
  ASSERT_TRUE(WaitFor([] { return !Errors().isEmpty(); }));
  LoggedMessages().clear();
  RunScript(view, QStringLiteral("window.raised = 0; window.addEventListener('error', () => { window.raised += 1; }); 0"));
  expiring.setOstrelExpires(expires);
  RunScript(view, QStringLiteral("0"));
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  EXPECT_EQ(RunScript(view, QStringLiteral("window.raised")).toInt(), 0);
  controller.setDocument(&document);
}

// `urls` with each run of one URL counted once (a repeated click hands a link out again).
QList<QUrl> WithoutRepeats(const QList<QUrl>& urls) {
  QList<QUrl> result;
  for (const QUrl& url : urls) {
    if (result.isEmpty() || result.last() != url) result.append(url);
  }
  return result;
}

TEST_F(Dashboard, SendsOnlyLinksThatLeaveItsOriginToTheDesktop) {
  UrlCatcher opened;
  const QStringList schemes = {"http", "https", "mailto", "file", "javascript", "ftp"};
  for (const QString& scheme : schemes) QDesktopServices::setUrlHandler(scheme, &opened, "open");

  ShowRecordingPage();
  const QUrl admin = service->administratorURL();
  const QString otherPort = QStringLiteral("http://localhost:%1/").arg(admin.port() == 65535 ? 1 : admin.port() + 1);
  const QString otherHost = QStringLiteral("http://127.0.0.1:%1/").arg(admin.port());
  enum Outcome { Stays, Opens, Dropped };
  struct Case {
    QString href;
    Outcome outcome;
    QString target = QString();
  };
  const QList<Case> cases = {
      {otherPort, Opens},
      {otherHost, Opens},
      // A link that asks for a new window is judged the same way; no window opens.
      {otherHost + QStringLiteral("new-window"), Opens, QStringLiteral("_blank")},
      {QStringLiteral("https://localhost:%1/").arg(admin.port() + 2), Opens},
      {QStringLiteral("mailto:site@example.invalid"), Opens},
      {QStringLiteral("file:///etc/hostname"), Dropped},
      {QStringLiteral("javascript:void(0)"), Dropped},
      {QStringLiteral("ftp://localhost/"), Dropped},
      // Same host and port, but not a page the view shows: still only http(s) leave.
      {QStringLiteral("ftp://localhost:%1/").arg(admin.port()), Dropped},
      {QStringLiteral("/plain.html"), Stays},
  };
  // Clicks a link in the page with the mouse, as a person would: a script's click() would not
  // count as the person's gesture, which the engine wants before it lets a link leave.
  auto click = [&](const QString& href, const QString& target = QString()) {
    RunScript(view, QStringLiteral("(function (href, target) { document.getElementById('link')?.remove();"
                                   " const a = document.createElement('a'); a.id = 'link'; a.href = href; a.textContent = href;"
                                   " a.style = 'position:fixed; left:0; top:0; width:240px; height:60px; display:block; z-index:9';"
                                   " if (target) a.target = target;"
                                   " a.addEventListener('click', () => { window.clicked = href; });"
                                   " window.clicked = null; window.linkShown = false; document.body.appendChild(a);"
                                   " requestAnimationFrame(() => requestAnimationFrame(() => { window.linkShown = true; }));"
                                   " return 0; })(%1)")
                        .arg(QString::fromUtf8(QJsonDocument(QJsonArray{href, target}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)));
    // Click only once the link has been drawn, so the page's hit test knows it.
    ASSERT_TRUE(WaitFor([&] { return RunScript(view, QStringLiteral("window.linkShown !== false")).toBool(); }));
    // Input reaches the page apart from scripts: the next link only once this one was clicked.
    // (A link that replaces the page takes its record with it.) On a busy machine the view may
    // drop a click that arrives while it is still settling: one that plainly never reached the
    // link is repeated, which at worst hands the same link out twice in a row.
    QDeadlineTimer deadline(kDeadline);
    bool clicked = false;
    while (!clicked && !deadline.hasExpired()) {
      QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, QPoint(100, 30));
      clicked = WaitFor([&] {
        const QString seen = RunScript(view, QStringLiteral("window.clicked === undefined ? 'gone' : String(window.clicked)")).toString();
        return seen == href || seen == QLatin1String("gone");
      }, 2000);
    }
    ASSERT_TRUE(clicked) << "the click did not reach the link";
  };
  const QString sentinel = QStringLiteral("http://localhost:%1/sentinel").arg(admin.port() + 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href.toStdString());
    opened.urls.clear();
    const QUrl before = view->url();
    click(c.href, c.target);
    if (c.outcome == Stays) {
      ASSERT_TRUE(WaitForPage(view, admin.resolved(QUrl(c.href))));
      EXPECT_TRUE(opened.urls.isEmpty());
      continue;
    }
    // A link that is handed out arrives before a later one; a dropped link never does.
    click(sentinel);
    ASSERT_TRUE(WaitFor([&] { return opened.urls.contains(QUrl(sentinel)); }, kDeadline));
    const QList<QUrl> expected = c.outcome == Opens ? QList<QUrl>{QUrl(c.href), QUrl(sentinel)} : QList<QUrl>{QUrl(sentinel)};
    EXPECT_EQ(WithoutRepeats(opened.urls), expected);
    EXPECT_EQ(view->url(), before);
  }

  // Every link of the fallback page leaves, since a file has no host.
  document.setAdministratorURL(QUrl());
  ASSERT_TRUE(WaitForPage(view, VODashboardViewController::fallbackPageURL()));
  opened.urls.clear();
  click(otherHost);
  ASSERT_TRUE(WaitFor([&] { return !opened.urls.isEmpty(); }, kDeadline));
  EXPECT_EQ(WithoutRepeats(opened.urls), QList<QUrl>{QUrl(otherHost)});
  EXPECT_EQ(view->url(), VODashboardViewController::fallbackPageURL());
  for (const QString& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(Dashboard, ObservesTheSiteDocumentItself) {
  VODocument site;
  controller.setDocument(&site);
  ASSERT_TRUE(WaitForPage(view, VODashboardViewController::fallbackPageURL()));
  site.setDashboardAutoUpdate(false);
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  controller.setDocument(&document);
}

TEST_F(Dashboard, NeitherLoadsNorCallsWhileHidden) {
  ShowRecordingPage();
  const int told = Calls(view).size();
  controller.hide();
  document.fetchState();
  document.setAdministratorURL(QUrl());
  EXPECT_EQ(Calls(view).size(), told);
  EXPECT_EQ(view->url(), service->administratorURL().resolved(QUrl(QStringLiteral("/"))));
  // Shown again, it starts from the document's present state.
  controller.show();
  ASSERT_TRUE(WaitForPage(view, VODashboardViewController::fallbackPageURL()));
}

}  // namespace

#include "dashboard_view_test.moc"
