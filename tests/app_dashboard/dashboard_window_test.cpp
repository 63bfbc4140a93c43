// The dashboard pane as a window on a real display (Xvfb) with a window manager (openbox):
// while it is shown, the real dashboard page asks the real service for its state and traffic;
// minimised, or hidden, it asks nothing, whatever the document tells it; shown again, it
// catches up at once. Requests are counted where they leave the web view.
#include "VODashboardViewController.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWindow>
#include <atomic>
#include <functional>

#include "VOAppearanceSavvyWebView.hpp"
#include "dashboard_support.hpp"
#include "foundation/user_defaults.hpp"

namespace {

// Counts the page's requests to the service's API and metrics pages.
class ServiceRequests : public QWebEngineUrlRequestInterceptor {
 public:
  explicit ServiceRequests(quint16 port) : port_(port) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    if (url.port() == port_ && (url.path().startsWith(QLatin1String("/api/")) || url.path().startsWith(QLatin1String("/health/")))) {
      ++count_;
    }
  }
  int count() const { return count_; }

 private:
  const quint16 port_;
  std::atomic<int> count_{0};
};

int Xdotool(const QStringList& arguments) {
  QProcess xdotool;
  xdotool.start(QStringLiteral("xdotool"), arguments);
  if (!xdotool.waitForFinished(20000)) return -1;
  return xdotool.exitCode();
}

class DashboardWindow : public testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X display (xvfb-run)";
    if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
      GTEST_SKIP() << "openbox or xdotool is missing (scripts/bootstrap installs them)";
    }
    // Minimising is the window manager's work.
    windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    ASSERT_TRUE(windowManager.waitForStarted());
    // A window mapped while the window manager takes over the display may stay unexposed.
    ASSERT_TRUE(WaitFor([] { return Xdotool({QStringLiteral("search"), QStringLiteral("--classname"), QStringLiteral("openbox")}) == 0; }));
    // The page's own refresh every second, so a page that kept sampling would show at once.
    foundation::UserDefaults::Standard().setObject(QStringLiteral("dashboardUpdateInterval"), 1000);
    ASSERT_TRUE(service.started());
    requests = std::make_unique<ServiceRequests>(service.administratorURL().port());
    QWebEngineProfile::defaultProfile()->setUrlRequestInterceptor(requests.get());
    controller.resize(900, 700);
    controller.setDocument(&document);
    controller.show();
    ASSERT_TRUE(Exposed());
    view = controller.dashboardView();
    document.setAdministratorURL(service.administratorURL());
    ASSERT_TRUE(WaitForPage(view, service.administratorURL()));
  }

  void TearDown() override {
    QWebEngineProfile::defaultProfile()->setUrlRequestInterceptor(nullptr);
    foundation::UserDefaults::Standard().removeObject(QStringLiteral("dashboardUpdateInterval"));
    if (windowManager.state() != QProcess::NotRunning) {
      windowManager.kill();
      windowManager.waitForFinished(5000);
    }
  }

  // Shown on the display (a crowded machine may take longer than QTest's five seconds).
  bool Exposed() {
    return WaitFor([&] { return controller.windowHandle() != nullptr && controller.windowHandle()->isExposed(); });
  }

  bool PageHidden() { return RunScript(view, QStringLiteral("document.hidden")).toBool(); }

  // Waits until the page has seen `seconds` of its own time pass: its timers run on, if only
  // throttled, while it is hidden.
  bool PageTimePasses(int seconds) {
    RunScript(view, QStringLiteral("window.waited = false; setTimeout(() => { window.waited = true; }, %1); 0").arg(seconds * 1000));
    return WaitFor([&] { return RunScript(view, QStringLiteral("window.waited")).toBool(); });
  }

  QString WindowID() const { return QString::number(controller.window()->winId()); }

  QProcess windowManager;
  ServiceProcess service{{QStringLiteral("-dashboard"), BuildDirectory() + QStringLiteral("/sites/dashboard")}};
  std::unique_ptr<ServiceRequests> requests;
  DocumentStandIn document;
  VODashboardViewController controller;
  VOAppearanceSavvyWebView* view = nullptr;
};

TEST_F(DashboardWindow, AsksTheServiceNothingWhileMinimisedOrHidden) {
  struct Case {
    const char* name;
    std::function<bool()> conceal;  // true once the window is out of sight
    std::function<bool()> reveal;
  };
  const QList<Case> cases = {
      {"minimised by the window manager",
       [&] {
         // As a task bar asks; repeated, since the window manager may still be starting.
         return WaitFor([&] {
           if (!(controller.windowState() & Qt::WindowMinimized)) Xdotool({QStringLiteral("windowminimize"), WindowID()});
           return WaitFor([&] { return bool(controller.windowState() & Qt::WindowMinimized); }, 2000);
         });
       },
       [&] {
         Xdotool({QStringLiteral("windowactivate"), WindowID()});
         return WaitFor([&] { return !(controller.windowState() & Qt::WindowMinimized); });
       }},
      {"hidden by the application",
       [&] {
         controller.hide();
         return true;
       },
       [&] {
         controller.show();
         return Exposed();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shown: the page keeps asking.
    int before = requests->count();
    ASSERT_TRUE(WaitFor([&] { return requests->count() >= before + 3; })) << requests->count();

    ASSERT_TRUE(c.conceal());
    ASSERT_TRUE(WaitFor([&] { return PageHidden(); })) << "the page was not told it cannot be seen";
    // Requests under way when it was concealed may still go out; then nothing, not even for
    // the state fetches the document makes meanwhile.
    ASSERT_TRUE(PageTimePasses(1));
    const int concealed = requests->count();
    document.fetchState();
    document.fetchState();
    ASSERT_TRUE(PageTimePasses(4));
    EXPECT_EQ(requests->count(), concealed);

    ASSERT_TRUE(c.reveal());
    EXPECT_TRUE(WaitFor([&] { return !PageHidden(); }));
    EXPECT_TRUE(WaitFor([&] { return requests->count() > concealed; })) << "the page did not catch up";
  }
}

}  // namespace
