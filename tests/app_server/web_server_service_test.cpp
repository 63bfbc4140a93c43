// The whole link against the real web-server service, launched through the real task
// runner as the document controller does, in a network namespace of the test's own: the
// site is published and served, the service's errors reach their sets, rapid changes end
// with the newest value, and a service that dies ends the document's serving at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <memory>

#include "../foundation/event_loop.hpp"
#include "../own_network_namespace.hpp"
#include "VODocument.hpp"
#include "VOWebServer.hpp"
#include "VOWebServersController.hpp"

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

struct CurlResult {
  int status = 0;  // 0: no answer (connection refused)
  QByteArray body;
};

CurlResult Curl(const QString& url) {
  QProcess curl;
  curl.start(QStringLiteral("curl"), {"-s", "--noproxy", "*", "--max-time", "10", "-w", "\n%{http_code}", url});
  curl.waitForFinished(15000);
  QByteArray output = curl.readAllStandardOutput();
  const qsizetype split = output.lastIndexOf('\n');
  return {output.mid(split + 1).toInt(), output.left(split)};
}

// Ports that were free a moment ago, each different.
QList<quint16> FreePorts(int count) {
  std::vector<std::unique_ptr<QTcpServer>> holders;
  QList<quint16> ports;
  for (int i = 0; i < count; ++i) {
    holders.push_back(std::make_unique<QTcpServer>());
    holders.back()->listen(QHostAddress::Any, 0);
    ports.append(holders.back()->serverPort());
  }
  return ports;
}

// One site document with its own service, launched the way the document controller does.
class Site {
 public:
  explicit Site(VOWebServersController& controller) {
    QFile index(folder.filePath("index.html"));
    index.open(QIODevice::WriteOnly);
    index.write("hello from the site\n");
    index.close();
    document.rootFolderSet()->setPath(QUrl::fromLocalFile(folder.path()));
    // This computer only: the published URL names the loopback interface.
    document.reachSet()->setReach(0);
    task = VOWebServer::make();
    task->setDelegate(document.taskDelegate());
    foundation::Error error;
    launched = controller.launchWithArguments(document.webServerArguments(), task, &error);
    EXPECT_TRUE(launched) << error.text().toStdString();
    portWhenSet = task->administratorPort();
    document.setWebServer(task);
  }

  std::shared_ptr<VeskActivity> serviceActivity() const {
    return document.activityController()->activity("activity.service", "set");
  }

  QTemporaryDir folder;
  VODocument document;
  std::shared_ptr<VOWebServer> task;
  bool launched = false;
  qint64 portWhenSet = -1;
};

constexpr int kServiceDeadline = 20000;

TEST(WebServerService, PublishesTheFolderAndLogsItsRequests) {
  VOWebServersController controller;
  Site site(controller);
  // Everything the document sent on getting its task was asked before the port was known.
  EXPECT_EQ(site.portWhenSet, 0);
  ASSERT_TRUE(WaitFor([&] { return site.document.serving(); }, kServiceDeadline));
  EXPECT_TRUE(site.document.preventSleep());
  const QString url = site.document.fileServer();
  EXPECT_TRUE(url.startsWith("http://")) << url.toStdString();

  const CurlResult page = Curl(url + (url.endsWith('/') ? "" : "/") + "index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "hello from the site\n");
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& entry : site.document.log())
      if (entry->path() == "/index.html" && entry->status() == 200) return true;
    return false;
  }, kServiceDeadline));

  // The dashboard the document named in the launch arguments is served on the API's port.
  EXPECT_EQ(Curl(site.document.administratorURL().toString() + "/").status, 200);
  for (const VOOptionSet* set : site.document.options()) {
    SCOPED_TRACE(set->identifier().toStdString());
    EXPECT_TRUE(set->apiErrors().isEmpty());
    EXPECT_TRUE(set->stateErrors().isEmpty());
  }
}

TEST(WebServerService, TheServicesErrorsReachTheirSets) {
  VOWebServersController controller;
  Site site(controller);
  ASSERT_TRUE(WaitFor([&] { return site.document.serving(); }, kServiceDeadline));

  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
  site.document.addActiveOptionSet("localport", {{"port", taken.serverPort()}});
  ASSERT_TRUE(WaitFor([&] { return !site.document.localPortSet()->stateErrors().isEmpty(); }, kServiceDeadline));
  EXPECT_TRUE(site.document.localPortSet()->apiErrors().isEmpty());

  // A password set without users is refused by the API, with its own text.
  site.document.addActiveOptionSet("password");
  ASSERT_TRUE(WaitFor([&] { return !site.document.passwordSet()->apiErrors().isEmpty(); }, kServiceDeadline));
  EXPECT_EQ(site.document.passwordSet()->apiErrors(), QStringList({"Need at least one user."}));
}

TEST(WebServerService, RapidPortChangesEndOnTheLastPort) {
  VOWebServersController controller;
  Site site(controller);
  ASSERT_TRUE(WaitFor([&] { return site.document.serving(); }, kServiceDeadline));

  const QList<quint16> ports = FreePorts(50);
  site.document.addActiveOptionSet("localport");
  for (quint16 port : ports) site.document.localPortSet()->setPort(port);
  const QString last = QStringLiteral(":%1").arg(ports.last());
  ASSERT_TRUE(WaitFor([&] { return site.document.fileServer().contains(last); }, kServiceDeadline))
      << site.document.fileServer().toStdString();
  EXPECT_EQ(Curl(QStringLiteral("http://localhost:%1/index.html").arg(ports.last())).status, 200);
  for (int i : {0, 1, 24, 48}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Curl(QStringLiteral("http://localhost:%1/index.html").arg(ports[i])).status, 0);
  }
  EXPECT_TRUE(site.document.localPortSet()->apiErrors().isEmpty());
  EXPECT_TRUE(site.document.localPortSet()->stateErrors().isEmpty());
}

// The parent of a process, from /proc.
qint64 ParentOf(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = status.readAll();
  return text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

TEST(WebServerService, AServiceThatDiesEndsServingAtOnce) {
  struct Case {
    const char* name;
    bool killTaskService;
    const char* reason;  // in the service activity's error
  };
  for (const Case& c : {Case{"the service", false, "signal 9"}, Case{"its task service", true, "task service"}}) {
    SCOPED_TRACE(c.name);
    VOWebServersController controller;
    Site site(controller);
    ASSERT_TRUE(WaitFor([&] { return site.document.serving(); }, kServiceDeadline));
    const qint64 service = site.task->processIdentifier();
    ASSERT_GT(service, 0);
    const qint64 victim = c.killTaskService ? ParentOf(service) : service;
    ASSERT_GT(victim, 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(victim), SIGKILL), 0);

    ASSERT_TRUE(WaitFor([&] { return !site.document.serving(); }, kServiceDeadline));
    EXPECT_FALSE(site.document.preventSleep());
    EXPECT_TRUE(site.document.administratorURL().isEmpty());
    auto activity = site.serviceActivity();
    ASSERT_TRUE(activity);
    EXPECT_TRUE(activity->state().isError());
    EXPECT_TRUE(activity->state().message().contains(c.reason)) << activity->state().message().toStdString();

    // A later request fails in the next turns, without waiting for a port.
    foundation::Error error;
    bool answered = false;
    site.task->requestPath("/api/state", [&](const VOWebServer::Response& response) {
      answered = true;
      error = response.error;
    });
    ASSERT_TRUE(WaitFor([&] { return answered; }, 10000));
    EXPECT_EQ(error.code(), VOWebServer::kErrorEnded);
  }
}

TEST(WebServerService, AServiceThatCannotStartFailsItsRequests) {
  VOWebServersController controller;
  VODocument document;
  auto task = VOWebServer::make();
  task->setDelegate(document.taskDelegate());
  ASSERT_TRUE(controller.launchExecutable("vesk.no-such-program", {}, task));
  document.setWebServer(task);
  ASSERT_TRUE(WaitFor([&] {
    auto activity = document.activityController()->activity("activity.service", "set");
    return activity && activity->state().isError();
  }, kServiceDeadline));
  EXPECT_FALSE(document.serving());
  EXPECT_TRUE(task->hasEnded());
  // What the document sent on getting its task failed instead of waiting.
  ASSERT_TRUE(WaitFor([&] {
    auto activity = document.activityController()->activity("activity.state", "document");
    return activity && activity->state().isError();
  }, 10000));
}

}  // namespace

// The service asks for its outbound route with a host name; in a network namespace of its
// own that lookup goes nowhere, so nothing leaves this machine.
int main(int argc, char** argv) {
  if (int status = EnterOwnNetworkNamespace()) return status;
  QCoreApplication application(argc, argv);
  QTemporaryDir configuration;
  qputenv("XDG_CONFIG_HOME", configuration.path().toUtf8());
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Tasks may still deliver lines to objects that are gone; the process ends here.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
