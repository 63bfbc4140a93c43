#pragma once
// What the dashboard tests share: a stand-in for the site document, the real web-server
// service as a child process, and waits with deadlines on the web view.
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>
#include <ostream>
#include <gtest/gtest.h>

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QUrl& url, std::ostream* out) { *out << url.toString().toStdString(); }

// Every deadline of these tests, in milliseconds: generous for a busy machine, never waited
// out when things work.
constexpr int kDeadline = 45000;

// Runs the event loop until `predicate` holds or `timeout` ms have passed; true when it holds.
// (QTest::qWaitFor sleeps between rounds of events, which stretches every one of the web
// engine's many steps through the event loop: a page load takes seconds instead of a tenth.)
inline bool WaitFor(const std::function<bool()>& predicate, int timeout = kDeadline) {
  if (predicate()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (predicate()) loop.quit();
  });
  QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
  poll.start(5);
  loop.exec();
  return predicate();
}

// Both come from the environment CTest sets, so that no object holds the checkout's path.
inline QString BuildDirectory() { return qEnvironmentVariable("OSTREL_BUILD_DIR"); }
inline QString TestPages() { return qEnvironmentVariable("OSTREL_SOURCE_DIR") + "/tests/app_dashboard/pages"; }

// The three document properties that the dashboard observes. Like a key-value observed
// setter, each setter announces its property even when the value stays the same.
class DocumentStandIn : public QObject {
  Q_OBJECT
  Q_PROPERTY(QUrl administratorURL READ administratorURL NOTIFY administratorURLChanged)
  Q_PROPERTY(QDateTime stateLastModified READ stateLastModified NOTIFY stateLastModifiedChanged)
  Q_PROPERTY(bool dashboardAutoUpdate READ dashboardAutoUpdate NOTIFY dashboardAutoUpdateChanged)

 public:
  QUrl administratorURL() const { return administratorURL_; }
  void setAdministratorURL(const QUrl& url) {
    administratorURL_ = url;
    emit administratorURLChanged();
  }
  QDateTime stateLastModified() const { return stateLastModified_; }
  // What the document does each time it asks the service for its state.
  void fetchState() {
    stateLastModified_ = QDateTime::currentDateTimeUtc();
    emit stateLastModifiedChanged();
  }
  bool dashboardAutoUpdate() const { return dashboardAutoUpdate_; }
  void setDashboardAutoUpdate(bool on) {
    dashboardAutoUpdate_ = on;
    emit dashboardAutoUpdateChanged();
  }

 signals:
  void administratorURLChanged();
  void stateLastModifiedChanged();
  void dashboardAutoUpdateChanged();

 private:
  QUrl administratorURL_;
  QDateTime stateLastModified_;
  bool dashboardAutoUpdate_ = true;
};

// The real web-server service, started from the build tree with `arguments`, its standard
// output read line by line.
class ServiceProcess : public QObject {
  Q_OBJECT

 public:
  explicit ServiceProcess(const QStringList& arguments) {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH", QStringLiteral("/usr/bin:/bin")));
    // Only loopback: the outbound address is looked up towards this literal address.
    environment.insert(QStringLiteral("OSTREL_OUTBOUND_HOST"), QStringLiteral("127.0.0.1"));
    process_.setProcessEnvironment(environment);
    process_.setWorkingDirectory(BuildDirectory() + QStringLiteral("/bin"));
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&process_, &QProcess::readyReadStandardOutput, this, &ServiceProcess::readLines);
    connect(&process_, &QProcess::finished, this, [this] {
      readLines();
      emit ended();
    });
    process_.start(BuildDirectory() + QStringLiteral("/bin/vesk.ostrel.service.webserver"), arguments);
  }
  ~ServiceProcess() override {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  // Waits for the administration port; false when the service did not report one in time.
  bool started() {
    return WaitFor([this] { return port_ != 0 || process_.state() == QProcess::NotRunning; }, kDeadline) && port_ != 0;
  }
  QUrl administratorURL() const { return QUrl(QStringLiteral("http://localhost:%1").arg(port_)); }
  void kill() { process_.kill(); }
  bool running() const { return process_.state() != QProcess::NotRunning; }

  // POSTs `body` to the administration API and waits for the answer; the HTTP status.
  int post(const QString& path, const QJsonObject& body) {
    QNetworkRequest request(administratorURL().resolved(QUrl(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = network_.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    if (!WaitFor([reply] { return reply->isFinished(); }, kDeadline)) reply->abort();
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
  }

 signals:
  void administratorPortKnown();
  void stateChanged();  // a "[state] change" line
  void ended();

 private:
  void readLines() {
    while (process_.canReadLine()) {
      const QString line = QString::fromUtf8(process_.readLine()).trimmed();
      if (line.startsWith(QLatin1String("[service] port:")) && port_ == 0) {
        port_ = line.mid(15).toUShort();
        emit administratorPortKnown();
      } else if (line == QLatin1String("[state] change")) {
        emit stateChanged();
      }
    }
  }

  QProcess process_;
  QNetworkAccessManager network_;
  quint16 port_ = 0;
};

// Runs `script` in the view's page and waits for its value.
inline QVariant RunScript(QWebEngineView* view, const QString& script) {
  bool done = false;
  QVariant value;
  view->page()->runJavaScript(script, [&](const QVariant& result) {
    value = result;
    done = true;
  });
  if (!WaitFor([&] { return done; }, kDeadline)) ADD_FAILURE() << "no answer from the page";
  return value;
}

// Waits until the view has finished loading `url`.
inline bool WaitForPage(QWebEngineView* view, const QUrl& url) {
  const QUrl wanted = url.path().isEmpty() ? url.resolved(QUrl(QStringLiteral("/"))) : url;
  return WaitFor([&] { return view->url() == wanted && !view->page()->isLoading(); }, kDeadline);
}

// Messages of qWarning and friends, kept for the test to read.
QStringList& LoggedMessages();
