// The document controller with the real web-server service through the real task runner,
// in a network namespace of the test's own: one service per open site, the host name handed
// to every document, the launch that fails, and "serve these folders" arriving over a
// private session bus as another program sends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

#include "../foundation/event_loop.hpp"
#include "../own_network_namespace.hpp"
#include "../session_bus.hpp"
#include "VODocument.hpp"
#include "VODocumentController.hpp"
#include "VOPowerController.hpp"
#include "VOServerState.hpp"
#include "VOWebServer.hpp"
#include "VOWebServersController.hpp"
#include "ipc/connection.hpp"
#include "ui/application_bus.hpp"

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

constexpr int kServiceDeadline = 20000;

// The lines the process logged, for the tests that look for one.
QMutex gLogMutex;
QStringList gLog;
QtMessageHandler gPreviousHandler = nullptr;

void CaptureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  {
    QMutexLocker lock(&gLogMutex);
    gLog.append(message);
  }
  if (gPreviousHandler) gPreviousHandler(type, context, message);
}

bool Logged(const QString& start) {
  QMutexLocker lock(&gLogMutex);
  for (const QString& line : gLog)
    if (line.startsWith(start)) return true;
  return false;
}

int CurlStatus(const QString& url) {
  QProcess curl;
  curl.start(QStringLiteral("curl"), {"-s", "--noproxy", "*", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", url});
  curl.waitForFinished(15000);
  return curl.readAllStandardOutput().toInt();
}

QString FileOfSite(const VODocument* document, const QString& name) {
  QString url = document->fileServer();
  if (!url.endsWith('/')) url += '/';
  return url + name;
}

bool ProcessRuns(qint64 pid) { return pid > 0 && QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }

// The service's own state, as GET /api/state gives it.
std::optional<VOServerState> ServiceState(VOWebServer& server) {
  std::optional<VOServerState> state;
  bool answered = false;
  server.requestPath("/api/state", [&](const VOWebServer::Response& response) {
    answered = true;
    if (!response.error) state = VOServerState::parseFromData(response.data);
  });
  WaitFor([&] { return answered; }, kServiceDeadline);
  return state;
}

QString StateValue(VOWebServer& server, const char* key) {
  auto state = ServiceState(server);
  if (!state) return {};
  auto found = state->snapshot().values().find(key);
  return found == state->snapshot().values().end() ? QString() : QString::fromStdString(found->second);
}

// Folders with a page each, the controller, and its power controller on a private bus (no
// login manager answers there, so nothing keeps this computer awake).
class DocumentControllerTest : public ::testing::Test {
 protected:
  DocumentControllerTest() : power(session.address()) {}

  void TearDown() override {
    if (!controller) return;
    for (ui::Document* document : controller->documents()) document->close();
    EndTurn();
  }

  QString makeFolder(const QString& name, const QByteArray& page) {
    const QString folder = root.filePath(name);
    QDir().mkpath(folder);
    QFile index(folder + "/index.html");
    index.open(QIODevice::WriteOnly);
    index.write(page);
    return QFileInfo(folder).canonicalFilePath();
  }

  QList<VODocument*> sites() const {
    QList<VODocument*> list;
    for (ui::Document* document : controller->documents()) list.append(qobject_cast<VODocument*>(document));
    return list;
  }

  // Serves the document on loopback only, at a port of its own, and waits until it is
  // served. The port is free when picked but not held: the services still starting bind their
  // administration ports at 0 meanwhile and may take it, so a port not served in time is
  // exchanged for another (on a busy machine a start also simply takes long).
  static bool serveOnLoopback(VODocument* document) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      QTcpServer probe;
      probe.listen(QHostAddress::LocalHost, 0);
      const quint16 port = probe.serverPort();
      probe.close();
      document->addActiveOptionSet("localport", {{"port", port}});
      document->reachSet()->setReach(0);
      const QString published = QStringLiteral(":%1").arg(port);
      if (WaitFor([&] { return document->fileServer().contains(published); }, kServiceDeadline)) return true;
      std::printf("port %u not served within %d ms (the site says %s); another port\n", port, kServiceDeadline,
                  qPrintable(document->fileServer()));
    }
    return false;
  }

  SessionBus session;
  QTemporaryDir root;
  VOPowerController power;
  std::unique_ptr<VODocumentController> controller = std::make_unique<VODocumentController>(&power);
};

TEST_F(DocumentControllerTest, EachSiteRunsItsOwnServiceAndTheHostNameReachesEveryOne) {
  const QString first = makeFolder("first", "first site\n");
  const QString second = makeFolder("second", "second site\n");
  EXPECT_FALSE(controller->serving());
  controller->handleServices({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)});
  ASSERT_EQ(sites().size(), 2);
  VODocument* a = sites()[0];
  VODocument* b = sites()[1];
  EXPECT_EQ(a->rootFolderSet()->path(), QUrl::fromLocalFile(first));
  EXPECT_EQ(b->rootFolderSet()->path(), QUrl::fromLocalFile(second));
  EXPECT_EQ(power.clients(), (QList<QObject*>{a, b}));
  ASSERT_TRUE(serveOnLoopback(a));
  ASSERT_TRUE(serveOnLoopback(b));
  EXPECT_TRUE(controller->serving());
  EXPECT_EQ(CurlStatus(FileOfSite(a, "index.html")), 200);
  EXPECT_EQ(CurlStatus(FileOfSite(b, "index.html")), 200);

  const qint64 servicesOfA = a->webServer()->processIdentifier();
  const qint64 serviceOfB = b->webServer()->processIdentifier();
  ASSERT_TRUE(ProcessRuns(servicesOfA));
  ASSERT_TRUE(ProcessRuns(serviceOfB));
  EXPECT_NE(servicesOfA, serviceOfB);

  // One setting of the host name reaches both services; they publish under it once they
  // reach the internet.
  controller->setOstrelDomain("site.example.test");
  for (VODocument* site : {a, b}) {
    EXPECT_EQ(site->ostrelSet()->domain(), "site.example.test");
    site->reachSet()->setReach(2);
  }
  for (VODocument* site : {a, b}) {
    EXPECT_TRUE(WaitFor([&] { return StateValue(*site->webServer(), "domain-url").contains("site.example.test"); },
                        kServiceDeadline))
        << StateValue(*site->webServer(), "domain-url").toStdString();
  }

  // Closing one site ends its service alone.
  a->close();
  EXPECT_EQ(sites(), QList<VODocument*>{b});
  EXPECT_TRUE(WaitFor([&] { return !ProcessRuns(servicesOfA); }, kServiceDeadline));
  EXPECT_TRUE(ProcessRuns(serviceOfB));
  EXPECT_EQ(power.clients(), QList<QObject*>{b});
  b->reachSet()->setReach(0);
  ASSERT_TRUE(WaitFor([&] { return !b->fileServer().contains("site.example.test"); }, kServiceDeadline))
      << b->fileServer().toStdString();
  ASSERT_TRUE(WaitFor([&] { return b->serving(); }, kServiceDeadline));
  EXPECT_EQ(CurlStatus(FileOfSite(b, "index.html")), 200);
  EXPECT_TRUE(controller->serving());
}

TEST_F(DocumentControllerTest, ViewingDocumentsAndDocumentsWithAServiceGetNoNewOne) {
  controller->setOstrelDomain("early.example.test");
  const QDateTime expires = QDateTime::fromSecsSinceEpoch(1'900'000'000, Qt::UTC);
  controller->setOstrelExpires(expires);

  // A new document has the host name before its service starts.
  auto* fresh = new VODocument;
  QString domainAtLaunch = "(none)";
  QObject watching;
  QObject::connect(fresh, &VODocument::webServerChanged, &watching, [&] {
    if (fresh->webServer()) domainAtLaunch = fresh->ostrelSet()->domain();
  });
  controller->addDocument(fresh);
  EXPECT_EQ(domainAtLaunch, "early.example.test");
  EXPECT_EQ(controller->webServersController()->tasks().size(), 1);

  auto* viewing = new VODocument;
  viewing->setInViewingMode(true);
  controller->addDocument(viewing);
  EXPECT_FALSE(viewing->webServer());
  EXPECT_EQ(viewing->ostrelDomain(), "early.example.test");
  EXPECT_EQ(viewing->ostrelExpires(), expires);
  EXPECT_TRUE(power.clients().contains(viewing));

  auto* withService = new VODocument;
  auto own = VOWebServer::make();
  withService->setWebServer(own);
  controller->addDocument(withService);
  EXPECT_EQ(withService->webServer(), own);
  EXPECT_EQ(controller->webServersController()->tasks().size(), 1) << "nothing new was launched";

  // No host name is handed on as none.
  controller->setOstrelDomain(QString());
  for (VODocument* site : sites()) EXPECT_TRUE(site->ostrelDomain().isNull());

  // The expiry reaches every open document, and is announced only when it changes.
  int announced = 0;
  QObject::connect(controller.get(), &VODocumentController::ostrelExpiresChanged, &watching, [&] { ++announced; });
  for (VODocument* site : sites()) EXPECT_EQ(site->ostrelExpires(), expires);
  controller->setOstrelExpires(expires.toLocalTime());  // the same instant
  const QDateTime none = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
  for (const QDateTime& next : {none, QDateTime(), QDateTime()}) controller->setOstrelExpires(next);
  EXPECT_EQ(announced, 2);
  for (VODocument* site : sites()) EXPECT_FALSE(site->ostrelExpires().isValid());

  controller->removeDocument(viewing);
  EXPECT_FALSE(power.clients().contains(viewing));
  EXPECT_EQ(controller->webServersController()->tasks().size(), 1);
  delete viewing;
}

TEST_F(DocumentControllerTest, WithoutTheTaskServiceTheLaunchIsLoggedAndTheSiteStaysOpen) {
  QTemporaryDir noServices;
  ipc::SetServiceSearchPath({noServices.path()});
  controller = std::make_unique<VODocumentController>(&power);
  ui::Document* document = controller->openUntitledDocumentAndDisplay(true);
  ASSERT_TRUE(document);
  auto* site = qobject_cast<VODocument*>(document);
  EXPECT_TRUE(WaitFor([] { return Logged("Unable to launch webserver: "); }, kServiceDeadline));
  ipc::SetServiceSearchPath({});
  EXPECT_EQ(controller->documents(), QList<ui::Document*>{document});
  EXPECT_FALSE(site->serving());
  EXPECT_FALSE(controller->serving());
  ASSERT_TRUE(site->webServer());
  EXPECT_TRUE(site->webServer()->hasEnded());
  EXPECT_FALSE(site->webServer()->wasLaunched());
}

TEST_F(DocumentControllerTest, FoldersSentOverTheBusAreServedOnceAndOnlyWhenTheyAreFolders) {
  ui::ApplicationBus bus(QStringLiteral("vesk.ostrel"), session.connect(QStringLiteral("application")));
  ASSERT_EQ(bus.registerApplication(), ui::ApplicationBus::Role::Primary);
  bus.setOpenHandler([&](const QList<QUrl>& urls, const QVariantMap&) { return controller->handleServices(urls); });
  // A refusal comes back to the caller as the call's error, with its reason.
  auto open = [&](const QStringList& uris, const char* refusal = nullptr) {
    QString errors;
    const int status = session.gdbus("Open", {"['" + uris.join("', '") + "']", "{}"}, &errors);
    if (refusal) {
      EXPECT_NE(status, 0);
      EXPECT_TRUE(errors.contains(QString::fromUtf8(refusal))) << errors.toStdString();
    } else {
      EXPECT_EQ(status, 0) << errors.toStdString();
    }
  };
  auto uri = [](const QString& path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); };

  const QString folder = makeFolder("a site", "served over the bus\n");
  open({uri(folder)});
  ASSERT_EQ(sites().size(), 1);
  VODocument* site = sites()[0];
  EXPECT_EQ(site->rootFolderSet()->path(), QUrl::fromLocalFile(folder));
  ASSERT_TRUE(serveOnLoopback(site));
  EXPECT_EQ(CurlStatus(FileOfSite(site, "index.html")), 200);

  // The same folder again, however it is spelled, only brings its site forward.
  ASSERT_TRUE(QFile::link(folder, root.filePath("link to the site")));
  open({uri(folder), uri(folder + "/"), uri(root.filePath("link to the site"))});
  EXPECT_EQ(sites(), QList<VODocument*>{site});

  // Two programs asking at once for a new folder make one site.
  const QString other = makeFolder("other", "other\n");
  QProcess firstCall;
  QProcess secondCall;
  for (QProcess* call : {&firstCall, &secondCall}) {
    call->setProcessEnvironment(session.environment());
    call->start("gdbus", {"call", "--session", "--dest", "vesk.ostrel", "--object-path", "/vesk/ostrel", "--method",
                          "org.freedesktop.Application.Open", "['" + uri(other) + "']", "{}"});
  }
  ASSERT_TRUE(WaitFor([&] {
    return firstCall.state() == QProcess::NotRunning && secondCall.state() == QProcess::NotRunning;
  }, kServiceDeadline));
  ASSERT_EQ(sites().size(), 2);
  EXPECT_EQ(sites()[1]->rootFolderSet()->path(), QUrl::fromLocalFile(other));

  // What is not an existing folder of this computer is refused and opens nothing.
  QFile file(root.filePath("page.html"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const struct {
    QString uri;
    const char* reason;
  } refused[] = {
      {uri(root.filePath("page.html")), "it is not a folder."},
      {uri(root.filePath("gone")), "it doesn't exist."},
      {"https://example.invalid/site/", "it is not a folder on this computer."},
  };
  for (const auto& request : refused) {
    SCOPED_TRACE(request.uri.toStdString());
    open({request.uri}, request.reason);
    EXPECT_EQ(sites().size(), 2);
    auto activity = controller->activityController()->activity("activity.services", QUrl(request.uri).toString());
    ASSERT_TRUE(activity);
    EXPECT_TRUE(activity->state().isError());
    EXPECT_TRUE(activity->state().message().contains(request.reason)) << activity->state().message().toStdString();
  }
  if (::geteuid() != 0) {
    const QString closed = makeFolder("closed", "x");
    QFile::setPermissions(closed, QFileDevice::WriteOwner);
    open({uri(closed)}, "its contents can't be read.");
    EXPECT_EQ(sites().size(), 2);
    QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
}

}  // namespace

// The service asks for its outbound route with a host name; in a network namespace of its
// own that lookup goes nowhere, so nothing leaves this machine.
int main(int argc, char** argv) {
  if (int status = EnterOwnNetworkNamespace()) return status;
  gPreviousHandler = qInstallMessageHandler(CaptureMessage);
  QApplication application(argc, argv);
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Tasks may still deliver lines to objects that are gone; the process ends here.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
