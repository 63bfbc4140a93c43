// The dashboard pane on a real display (Xvfb when run under xvfb-run), light and dark: the
// fallback page, then the dashboard of a site under traffic once the real service reports its
// port, then the fallback again after the service is killed, with nothing done in between.
// The screenshots are saved in build/apptests/screenshots.
#include "VODashboardViewController.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QTime>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWindow>
#include <cstdlib>
#include <iostream>

#include "VOAppearanceSavvyWebView.hpp"
#include "dashboard_support.hpp"

namespace {

// Keeps a few requests to the site in flight, over a handful of paths (one of them missing).
class Traffic : public QObject {
 public:
  explicit Traffic(quint16 port) : port_(port) {
    for (int i = 0; i < 4; ++i) next();
  }
  ~Traffic() override { stopped_ = true; }

 private:
  void next() {
    static const QStringList paths = {"/", "/", "/", "/about.html", "/about.html", "/style.css", "/missing.html"};
    const QString path = paths[sent_++ % paths.size()];
    QNetworkReply* reply = network_.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path))));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
      reply->deleteLater();
      if (!stopped_) QTimer::singleShot(5, this, [this] { next(); });
    });
  }

  QNetworkAccessManager network_;
  quint16 port_;
  int sent_ = 0;
  bool stopped_ = false;
};

quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

QPalette DarkPalette() {
  QPalette palette = QApplication::palette();
  const QColor window(0x2a, 0x27, 0x24), text(0xed, 0xe7, 0xdf), base(0x1f, 0x1d, 0x1b);
  for (auto role : {QPalette::Window, QPalette::Button}) palette.setColor(role, window);
  for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) palette.setColor(role, text);
  palette.setColor(QPalette::Base, base);
  return palette;
}

class Screenshots : public testing::TestWithParam<QString> {
 protected:
  void SetUp() override {
    light = QApplication::palette();
    dark = GetParam() == QLatin1String("dark");
    if (dark) QApplication::setPalette(DarkPalette());
    controller.resize(1000, 800);
    controller.setDocument(&document);
    controller.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller));
    view = controller.dashboardView();
  }
  void TearDown() override { QApplication::setPalette(light); }

  // What the display shows of the pane, once the page has painted its present state and the
  // picture holds still; the page's background tells which appearance it shows.
  QImage Settled() {
    RunScript(view, QStringLiteral("window.painted = false; requestAnimationFrame(() => requestAnimationFrame(() => "
                                   "{ window.painted = true; })); 0"));
    EXPECT_TRUE(WaitFor([&] { return RunScript(view, QStringLiteral("window.painted")).toBool(); }));
    // While a new page takes over, the display shows a bare background for a moment.
    QImage previous;
    QImage shot;
    WaitFor([&] {
      previous = shot;
      shot = Grab();
      return !previous.isNull() && shot == previous && Dark(shot) == dark && HasContent(shot);
    });
    return shot;
  }

  // True when something stands out from the background in the corner.
  static bool HasContent(const QImage& image) {
    if (image.isNull()) return false;
    const int background = QColor(image.pixel(6, 6)).lightness();
    for (int y = 0; y < image.height(); y += 8) {
      for (int x = 0; x < image.width(); x += 8) {
        if (std::abs(QColor(image.pixel(x, y)).lightness() - background) > 40) return true;
      }
    }
    return false;
  }

  QImage Grab() {
    QScreen* screen = controller.screen();
    return (QGuiApplication::platformName() == QLatin1String("xcb") ? screen->grabWindow(controller.winId())
                                                                      : controller.grab())
        .toImage();
  }

  static bool Dark(const QImage& image) { return !image.isNull() && QColor(image.pixel(6, 6)).lightness() < 90; }

  void Save(const QImage& image, const QString& step) {
    QDir directory(BuildDirectory() + QStringLiteral("/apptests/screenshots"));
    directory.mkpath(QStringLiteral("."));
    const QString name = QStringLiteral("dashboard-%1-%2.png").arg(GetParam(), step);
    EXPECT_FALSE(image.isNull()) << name.toStdString();
    EXPECT_EQ(Dark(image), dark) << name.toStdString() << ": the page does not show the desktop's appearance";
    EXPECT_TRUE(HasContent(image)) << name.toStdString() << ": nothing drawn";
    EXPECT_TRUE(image.save(directory.filePath(name))) << name.toStdString();
  }

  QPalette light;
  bool dark = false;
  DocumentStandIn document;
  VODashboardViewController controller;
  VOAppearanceSavvyWebView* view = nullptr;
};

TEST_P(Screenshots, FallbackThenBusyDashboardThenFallbackAfterTheServiceIsKilled) {
  const QUrl fallback = VODashboardViewController::fallbackPageURL();
  ASSERT_TRUE(WaitForPage(view, fallback));
  Save(Settled(), QStringLiteral("1-fallback"));

  QTemporaryDir site;
  for (const auto& [name, text] : {std::pair{"index.html", "<h1>Home</h1>"}, {"about.html", "<h1>About</h1>"},
                                   {"style.css", "h1 { color: teal }"}}) {
    QFile file(site.filePath(QLatin1String(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  // What the document does with its service: the dashboard at the administration port once
  // the service reports it, a state fetch per state change, no URL once the service ends.
  ServiceProcess service({QStringLiteral("-dashboard"), BuildDirectory() + QStringLiteral("/sites/dashboard")});
  QObject::connect(&service, &ServiceProcess::administratorPortKnown, &document,
                   [&] { document.setAdministratorURL(service.administratorURL()); });
  QObject::connect(&service, &ServiceProcess::stateChanged, &document, [&] { document.fetchState(); });
  QObject::connect(&service, &ServiceProcess::ended, &document, [&] { document.setAdministratorURL(QUrl()); });
  ASSERT_TRUE(service.started());
  const quint16 port = FreePort();
  ASSERT_EQ(service.post(QStringLiteral("/api/rootfolder/plain"), {{"enabled", 1}, {"path", site.path()}}), 200);
  ASSERT_EQ(service.post(QStringLiteral("/api/localport"), {{"enabled", 1}, {"port", port}}), 200);
  ASSERT_EQ(service.post(QStringLiteral("/api/reach"), {{"enabled", 1}, {"reach", 0}}), 200);
  Traffic traffic(port);

  ASSERT_TRUE(WaitForPage(view, service.administratorURL()));
  QElapsedTimer shown;
  shown.start();
  // A chart with some history, the address and the paths: the dashboard of a busy site.
  ASSERT_TRUE(WaitFor([&] {
    return RunScript(view, QStringLiteral("document.querySelector('#chart-requests .line').getAttribute('d').split('L').length >= 6"
                                          " && document.querySelectorAll('#addresses a').length > 0"
                                          " && document.querySelectorAll('#paths li').length >= 4"))
        .toBool();
  })) << "at " << QTime::currentTime().toString().toStdString() << ", the page shows:\n"
       << RunScript(view, QStringLiteral("document.body.innerText")).toString().toStdString();
  std::cout << "busy dashboard shown after " << shown.elapsed() << " ms" << std::endl;
  EXPECT_EQ(RunScript(view, QStringLiteral("document.documentElement.dataset.appearance")).toString(), GetParam());
  Save(Settled(), QStringLiteral("2-serving"));

  // The copy button puts the site's address on the desktop's clipboard.
  QGuiApplication::clipboard()->clear();
  const QVariantList button =
      RunScript(view, QStringLiteral("(() => { const r = document.querySelector('#addresses button').getBoundingClientRect();"
                                     " return [r.x + r.width / 2, r.y + r.height / 2]; })()"))
          .toList();
  ASSERT_EQ(button.size(), 2);
  QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, QPoint(button[0].toInt(), button[1].toInt()));
  const QString address = RunScript(view, QStringLiteral("document.querySelector('#addresses a').textContent")).toString();
  EXPECT_TRUE(WaitFor([&] { return QGuiApplication::clipboard()->text() == address; }))
      << "clipboard: " << QGuiApplication::clipboard()->text().toStdString();
  EXPECT_TRUE(address.startsWith(QStringLiteral("http://localhost:%1").arg(port))) << address.toStdString();

  service.kill();
  ASSERT_TRUE(WaitFor([&] { return !service.running(); }));
  ASSERT_TRUE(WaitForPage(view, fallback));
  Save(Settled(), QStringLiteral("3-ended"));
}

INSTANTIATE_TEST_SUITE_P(Appearance, Screenshots, testing::Values(QStringLiteral("light"), QStringLiteral("dark")),
                         [](const testing::TestParamInfo<QString>& info) { return info.param.toStdString(); });

}  // namespace
