// The panes against the real web-server service, started here on loopback: users set through
// the password sheet guard the site for curl's Digest authentication, and the log pane shows
// the service's own records of real requests. (The document's own service link drives the
// same calls in the application; here the test posts what the set holds.)
#include <gtest/gtest.h>

#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QStandardPaths>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>

#include "VOChangePasswordController.hpp"
#include "VODocument.hpp"
#include "VOLogViewController.hpp"
#include "VOOptionsViewController.hpp"
#include "VOPasswordSetSheet.hpp"
#include "views_support.hpp"
#include "../users_table_typing.hpp"

namespace {

QString BuildDirectory() { return qEnvironmentVariable("OSTREL_BUILD_DIR", QCoreApplication::applicationDirPath() + "/.."); }

// Runs curl and answers the HTTP status (0 when curl failed).
int Curl(const QStringList& arguments) {
  QProcess curl;
  curl.start("curl", QStringList{"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"} + arguments);
  if (!curl.waitForFinished(20000)) return 0;
  return curl.readAllStandardOutput().toInt();
}

// A JSON body for the administration API, which takes flags as numbers.
QByteArray Body(QVariantMap values) {
  for (auto value = values.begin(); value != values.end(); ++value) {
    if (value->typeId() == QMetaType::Bool) *value = value->toBool() ? 1 : 0;
  }
  return QJsonDocument(QJsonObject::fromVariantMap(values)).toJson(QJsonDocument::Compact);
}

// One running service on loopback with its standard output read line by line; "[log]"
// records become entries of `document`.
class Service {
 public:
  explicit Service(VODocument* document) : document_(document) {
    QProcessEnvironment environment;
    environment.insert("PATH", qEnvironmentVariable("PATH", "/usr/bin:/bin"));
    environment.insert("OSTREL_OUTBOUND_HOST", "127.0.0.1");
    process_.setProcessEnvironment(environment);
    process_.setWorkingDirectory(BuildDirectory());
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
    process_.start(BuildDirectory() + "/bin/vesk.ostrel.service.webserver", {"-dashboard", ""});
  }
  ~Service() {
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
  }
  bool started() { return QTest::qWaitFor([&] { return !admin_.isEmpty(); }, 10000); }
  int post(const QString& route, const QByteArray& body) {
    return Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", QString::fromUtf8(body), admin_ + route});
  }
  // The published URL once the service reports one.
  QString url() {
    QString url;
    (void)QTest::qWaitFor([&] {
      QProcess curl;
      curl.start("curl", {"-s", "-H", "Accept: application/json", admin_ + "/api/state"});
      curl.waitForFinished(10000);
      url = QJsonDocument::fromJson(curl.readAllStandardOutput())["values"]["url"].toString();
      return !url.isEmpty();
    }, 10000);
    return url;
  }

 private:
  void read() {
    while (process_.canReadLine()) {
      const QByteArray line = process_.readLine().trimmed();
      static const QRegularExpression admin("^\\[admin\\] (http://localhost:\\d+)$");
      if (auto match = admin.match(QString::fromUtf8(line)); match.hasMatch()) admin_ = match.captured(1);
      if (line.startsWith("[log]")) {
        if (auto entry = VOLogEntry::parseFromBase64(QByteArrayView(line).sliced(5))) document_->addLogEntry(entry);
      }
    }
  }

  VODocument* document_;
  QProcess process_;
  QString admin_;
};

TEST(RealService, UsersAddedThroughTheSheetGuardTheSiteAndTheLogShowsItsRequests) {
  if (Curl({"--version"}) != 0 && QStandardPaths::findExecutable("curl").isEmpty()) GTEST_SKIP() << "curl is not installed";
  QTemporaryDir folder;
  QFile page(folder.filePath("index.html"));
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("<h1>secret</h1>\n");
  page.close();

  VODocument document;
  document.setLogMaximum(200);
  Service service(&document);
  ASSERT_TRUE(service.started());
  ASSERT_EQ(service.post("/api/reach", R"({"enabled":1,"reach":0})"), 200);
  // A port of its own: the default one is shared with every other site on this computer.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const int port = probe.serverPort();
  probe.close();
  ASSERT_EQ(service.post("/api/localport", Body({{"enabled", 1}, {"port", port}})), 200);
  ASSERT_EQ(service.post("/api/rootfolder/plain", Body({{"enabled", 1}, {"path", folder.path()}})), 200);
  const QString url = service.url();
  ASSERT_FALSE(url.isEmpty());
  ASSERT_EQ(Curl({url + "/"}), 200);

  // The document window's panes, with a user added through the sheet with QTest input.
  QSplitter window(Qt::Horizontal);
  auto* options = new VOOptionsViewController;
  auto* log = new VOLogViewController;
  document.addActiveOptionSet("password");
  options->setDocument(&document);
  log->setDocument(&document);
  window.addWidget(options);
  window.addWidget(log);
  window.setSizes({280, 820});
  window.resize(1100, 560);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  VOChangePasswordController* sheet = VOPasswordSetSheet::changePassword(document.passwordSet(), &window);
  QTest::mouseClick(sheet->window()->findChild<QPushButton*>("addButton"), Qt::LeftButton);
  QTableView* users = sheet->usersTable();
  ASSERT_TRUE(TypeIntoUsersTable(users, 0, 0, "ann"));
  ASSERT_TRUE(TypeIntoUsersTable(users, 0, 1, "pass word"));
  QTest::mouseClick(sheet->window()->findChild<QPushButton*>("confirmButton"), Qt::LeftButton);
  ASSERT_EQ(document.passwordSet()->usernames(), QStringList({"ann"}));
  document.passwordSet()->setEnabled(true);
  ASSERT_EQ(service.post("/api/password", Body(document.passwordSet()->associatedValuesForChangedKeyPaths())), 200);

  EXPECT_EQ(Curl({"--digest", "-u", "ann:pass word", url + "/"}), 200);
  EXPECT_EQ(Curl({"--digest", "-u", "ann:wrong", url + "/"}), 401);
  EXPECT_EQ(Curl({url + "/"}), 401);

  // A few dozen more requests, answered and refused, reach the log pane as the service logged them.
  QStringList many{"--digest", "-u", "ann:pass word"};
  for (int i = 0; i < 10; ++i) many << url + "/" << url + "/index.html" << url + "/missing.html";
  QProcess curl;
  curl.start("curl", QStringList{"-s", "-o", "/dev/null"} + many);
  ASSERT_TRUE(curl.waitForFinished(30000));
  // Whether curl answers each challenge anew or reuses its nonce decides how many entries
  // there are; the last of the missing pages tells that every request has been logged.
  int refused = 0, missing = 0;
  auto count = [&] {
    refused = missing = 0;
    for (const auto& entry : log->searchLog()) {
      refused += entry->status() == 401;
      missing += entry->status() == 404 && entry->path() == "/missing.html";
    }
    return missing >= 10;
  };
  ASSERT_TRUE(QTest::qWaitFor(count, 20000)) << log->searchLog().size();
  EXPECT_GE(log->searchLog().size(), 34);
  EXPECT_GE(refused, 2);
  EXPECT_EQ(missing, 10);
  // The search matches the status as shown ("404 Not Found"), not the 401 challenges.
  log->setSearchText("not found");
  EXPECT_EQ(log->searchLog().size(), 10);
  log->setSearchText("");

  const QString screenshots = BuildDirectory() + "/apptests/screenshots";
  QDir().mkpath(screenshots);
  EXPECT_TRUE(window.grab().save(screenshots + "/real-service-log-" + QGuiApplication::platformName() + ".png"));
}

}  // namespace
