// The real web-server service, launched through its task service as the application does:
// its "[service]" lines reach the host, its environment is exactly the task identifier, and
// its administration API takes changes only with that identifier as bearer token.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include "../own_network_namespace.hpp"
#include "VeskTask/VeskTaskController.hpp"
#include "task_support.hpp"

namespace {

// Runs curl against the service; returns the HTTP status.
int Curl(const QStringList& arguments) {
  QProcess curl;
  curl.start(QStringLiteral("curl"), QStringList{"-s", "-o", "/dev/null", "-w", "%{http_code}"} + arguments);
  curl.waitForFinished(10000);
  return curl.readAllStandardOutput().toInt();
}

TEST(WebServerTask, ServiceLinesReachTheHostAndChangesNeedTheTaskToken) {
  VeskTaskController controller(QStringLiteral("vesk.ostrel.webserver"), QStringLiteral("vesk.ostrel.service.webserver"));
  auto task = std::make_shared<VeskTask>();
  auto delegate = std::make_shared<RecordingDelegate>();
  task->setDelegate(delegate);
  foundation::Error error;
  ASSERT_TRUE(controller.launchWithArguments({"-dashboard", ""}, task, &error)) << error.text().toStdString();
  ASSERT_TRUE(WaitFor([&] { return delegate->Output().contains("[admin] http://localhost:"); }, 5000))
      << delegate->Output().toStdString();

  const QByteArray output = delegate->Output();
  const QString identifier = task->identifier().toString(QUuid::WithoutBraces).toUpper();
  EXPECT_TRUE(output.startsWith("[service] port:")) << output.toStdString();
  // The child's environment holds the task identifier and nothing else.
  QRegularExpression env(QStringLiteral("^\\[service\\] env:(.*)$"), QRegularExpression::MultilineOption);
  QStringList entries;
  for (auto match = env.globalMatch(QString::fromUtf8(output)); match.hasNext();) entries << match.next().captured(1);
  EXPECT_EQ(entries, QStringList{QStringLiteral("vesk_framework_task_identifier=") + identifier});

  auto port = QRegularExpression(QStringLiteral("\\[service\\] port:(\\d+)")).match(QString::fromUtf8(output)).captured(1);
  const QString reach = QStringLiteral("http://localhost:%1/api/reach").arg(port);
  const QStringList post{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{\"enabled\":1,\"reach\":0}"};
  EXPECT_EQ(Curl(post + QStringList{reach}), 401);
  EXPECT_EQ(Curl(post + QStringList{"-H", "Authorization: Bearer " + identifier, reach}), 200);
  EXPECT_EQ(Curl({QStringLiteral("http://localhost:%1/api/state").arg(port)}), 200);

  controller.terminateTask(task);
  EXPECT_TRUE(WaitFor([&] { return delegate->Has("terminated"); }, 5000));
}

}  // namespace

// The service asks for its outbound route with a host name; in a network namespace of its
// own that lookup goes nowhere, so the test never sends anything off this machine.
int main(int argc, char** argv) {
  if (int status = EnterOwnNetworkNamespace()) return status;
  QCoreApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  UseTestServices();
  return RUN_ALL_TESTS();
}
