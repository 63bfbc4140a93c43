// The install tool's side of an installation, in process: its relay of installer lines, the
// service's reading of them, and the tool's controller running a stand-in installer for a
// caller on a real socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "RVInstallTool/RVInstallController.hpp"
#include "RVInstallTool/RVInstallToolServer.hpp"
#include "RVInstallTool/RVInstallerRelay.hpp"
#include "RVIsolatedInstall/RVIsolatedInstall.hpp"
#include "RVIsolatedInstall/RVLineReader.hpp"
#include "Renova/RVInstallToolProtocols.hpp"
#include "bookmark/bookmark.hpp"
#include "ipc/error.hpp"
#include "ipc/listener.hpp"
#include "update_support.hpp"

namespace {

using namespace updatetest;
using namespace std::chrono_literals;

TEST(InstallerRelay, PassesOnlyInstallerLinesCappedAndInRange) {
  struct Case {
    std::string line;
    std::optional<std::string> relayed;
  };
  const std::string longStatus = "installer:STATUS:" + std::string(5000, 'a');
  const Case cases[] = {
      {"installer:%37.5\n", "installer:%37\n"},
      {"installer:%100.0", "installer:%100\n"},
      {"installer:%0", "installer:%0\n"},
      // Out of range is refused, never clamped nor converted with undefined behaviour.
      {"installer:%150", std::nullopt},
      {"installer:%100.5", std::nullopt},
      {"installer:%-7", std::nullopt},
      {"installer:%99999999999999999999999", std::nullopt},
      {"installer:%nan", std::nullopt},
      {"installer:%abc", std::nullopt},
      {"installer:STATUS:Installing\n", "installer:STATUS:Installing\n"},
      {"installer:PHASE:a\rb\n", "installer:PHASE:a b\n"},
      {"installer:EVIL:x", std::nullopt},
      {"something else", std::nullopt},
      {longStatus, longStatus.substr(0, kRVInstallerLineLimit - 1) + "\n"},
      // A cut never splits a character: the two-byte "é" that would straddle the limit goes.
      {"installer:STATUS:" + std::string(kRVInstallerLineLimit - 19, 'a') + "\xc3\xa9", "installer:STATUS:" + std::string(kRVInstallerLineLimit - 19, 'a') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(RVInstallerRelay::RelayedLine(c.line), c.relayed);
  }
}

TEST(InstallerLine, IsReadAsPercentStatusOrPhase) {
  using Kind = RVInstallerLine::Kind;
  struct Case {
    QString line;
    Kind kind;
    qint64 percent;
    QString text;
  };
  const Case cases[] = {
      {"installer:%37.5\n", Kind::kPercent, 37, {}},
      {"installer:%not a number\n", Kind::kIgnored, 0, {}},
      {"installer:% 100\n", Kind::kPercent, 100, {}},
      {"installer:%-7\n", Kind::kIgnored, 0, {}},
      {"installer:%250\n", Kind::kIgnored, 0, {}},
      {"installer:%99999999999999999999999\n", Kind::kIgnored, 0, {}},
      {"installer:%1e400\n", Kind::kIgnored, 0, {}},
      {"installer:STATUS:  Installing 2.0 \n", Kind::kStatus, 0, "Installing 2.0"},
      {"installer:STATUS:\n", Kind::kStatus, 0, QString()},
      {"installer:PHASE:Extracting files\n", Kind::kPhase, 0, "Extracting files"},
      {"installer:PHASE: \n", Kind::kPhase, 0, QString()},
      {"installer:OTHER:x\n", Kind::kIgnored, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    RVInstallerLine parsed = RVParseInstallerLine(c.line);
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.percent, c.percent);
    EXPECT_EQ(parsed.text, c.text);
    EXPECT_EQ(parsed.text.isNull(), c.text.isNull());
  }
}

TEST(InstallLineReader, JoinsSplitLinesAndHandsOverTheRestAtTheEnd) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  process::UniqueFd writer(ends[1]);
  std::mutex lock;
  QStringList lines;
  RVLineReader reader(process::UniqueFd(ends[0]), [&](const QString& line) {
    std::lock_guard hold(lock);
    lines << line;
  });
  for (const char* piece : {"installer:PHA", "SE:one\ninstaller:%1", "0\n\xc3", "\xa9t\xff\nlast without break"}) {
    ASSERT_GT(::write(writer.get(), piece, std::strlen(piece)), 0);
    std::this_thread::sleep_for(5ms);  // separate reads, as a slow writer makes them
  }
  writer.reset();
  ASSERT_TRUE(reader.readAvailable(10s));
  std::lock_guard hold(lock);
  EXPECT_EQ(lines, (QStringList{"installer:PHASE:one\n", "installer:%10\n", QString::fromUtf8("ét\xef\xbf\xbd\n"), "last without break"}));
}

// The tool's controller behind a real socket, running a stand-in installer from a folder
// laid out like the tool's own.
class InstallToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "install_tool_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the tool trusts root callers without polkit; this runs as root";
    socket_ = QString::fromStdString((folder_ / "tool.sock").string());
    foundation::Error error;
    listener_ = ipc::Listener::ListenOnPath(socket_, {}, &error);
    ASSERT_TRUE(listener_) << error.text().toStdString();
    QString tool = QString::fromStdString((folder_ / "vesk.ostrel.installer").string());
    listener_->SetDelegate([this, tool](const std::shared_ptr<ipc::Connection>& connection) {
      auto controller = std::make_shared<RVInstallController>(tool, connection);
      controller->Export(*connection);
      connection->Resume();
      std::lock_guard hold(lock_);
      served_.push_back({connection, controller});
      return true;
    });
    listener_->Resume();
    WriteFile(folder_ / "package", "package bytes");
  }
  void TearDown() override {
    if (listener_) listener_->Invalidate();
    std::lock_guard hold(lock_);
    for (auto& [connection, controller] : served_) connection->Invalidate();
  }

  void Installer(const std::string& script) {
    WriteFile(folder_ / "ostrel-install", "#!/bin/sh\n" + script);
    fs::permissions(folder_ / "ostrel-install", fs::perms(0755));
  }

  struct Outcome {
    foundation::Error callError;
    qint64 reason = -1, status = -1;
    foundation::Error error;
    process::UniqueFd stdOut;  // the relay, never read during the call
  };
  Outcome Install() { return Install(process::UniqueFd(::open((folder_ / "package").c_str(), O_RDONLY | O_CLOEXEC))); }
  Outcome Install(process::UniqueFd package) {
    Outcome outcome;
    auto connection = ipc::Connection::ToPath(socket_);
    connection->RequirePeerUid(::geteuid());
    std::mutex begun;
    connection->Export(RVInstallToolWire::kDidBeginSelector, [&](ipc::Message& message, ipc::Reply) {
      std::lock_guard hold(begun);
      outcome.stdOut = message.TakeDescriptor(message.arguments.at(2));
    });
    connection->Resume();
    ipc::Message call, reply;
    QCborValue placeholder = call.AddDescriptor(std::move(package));
    call.arguments = QCborArray{placeholder, QCborValue(QUuid::createUuid())};
    outcome.callError = connection->SendSync(RVInstallToolWire::kInstallPackageSelector, std::move(call), &reply, 60s);
    if (!outcome.callError) {
      outcome.reason = reply.arguments.at(0).toInteger();
      outcome.status = reply.arguments.at(1).toInteger();
      outcome.error = ipc::DecodeError(reply.arguments.at(2));
    }
    connection->Invalidate();
    return outcome;
  }

  // The install service's installation of the package, with `announced` as its version.
  foundation::Error ServiceInstall(const QString& announced) {
    RVIsolatedInstall::Configuration configuration{
        QJsonObject{{"SMPrivilegedExecutables", QJsonObject{{"vesk.ostrel.installer", "uid 0"}}}},
        QString::fromStdString(folder_.path().string()), socket_, 10s};
    auto service = std::make_shared<RVIsolatedInstall>(nullptr, configuration);
    std::string bookmark = bookmark::CreateBookmark((folder_ / "package").string());
    std::promise<foundation::Error> replied;
    service->installWithFile(QByteArray::fromStdString(bookmark), QUuid::createUuid(), announced,
                             [&](const foundation::Error& error) { replied.set_value(error); });
    auto future = replied.get_future();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  ScratchFolder folder_;
  QString socket_;
  std::shared_ptr<ipc::Listener> listener_;
  std::mutex lock_;
  std::vector<std::pair<std::shared_ptr<ipc::Connection>, std::shared_ptr<RVInstallController>>> served_;
};

TEST_F(InstallToolTest, ACallerThatNeverReadsCannotStallTheInstallation) {
  // Far more output than a pipe holds; the exit status comes back as it is.
  Installer("head -c 300000 /dev/zero | tr '\\0' '\\n' | sed 's/^/installer:%25/'\ncat <&3 >/dev/null\nexit 3\n");
  Outcome outcome = Install();
  ASSERT_FALSE(outcome.callError) << outcome.callError.text().toStdString();
  EXPECT_FALSE(outcome.error) << outcome.error.text().toStdString();
  EXPECT_EQ(outcome.reason, RVTaskTerminationReasonExit);
  EXPECT_EQ(outcome.status, 3);
  ASSERT_TRUE(outcome.stdOut);
  // What did reach the relay is whole lines; the rest was dropped, not waited for.
  char buffer[64];
  ssize_t n = ::read(outcome.stdOut.get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, 14), "installer:%25\n");
}

TEST_F(InstallToolTest, OnlyARegularFileOpenForReadingReachesTheInstaller) {
  Installer("touch \"$(dirname \"$0\")/ran\"\n");
  int pipeEnds[2], socketEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketEnds), 0);
  process::UniqueFd pipeWrite(pipeEnds[1]), socketOther(socketEnds[1]);
  const std::string package = (folder_ / "package").string();
  struct Case {
    const char* name;
    int fd;
  };
  const Case cases[] = {
      {"a folder", ::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)},
      {"a pipe", pipeEnds[0]},
      {"/dev/zero", ::open("/dev/zero", O_RDONLY | O_CLOEXEC)},
      {"a socket", socketEnds[0]},
      {"a file opened with O_PATH", ::open(package.c_str(), O_PATH | O_CLOEXEC)},
      {"a file open for writing only", ::open(package.c_str(), O_WRONLY | O_CLOEXEC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.fd, 0);
    Outcome outcome = Install(process::UniqueFd(c.fd));
    ASSERT_FALSE(outcome.callError) << outcome.callError.text().toStdString();
    EXPECT_EQ(outcome.reason, 0);
    EXPECT_EQ(outcome.error.code(), EINVAL);
    EXPECT_EQ(outcome.error.localizedDescription(), "Invalid package descriptor.");
    EXPECT_FALSE(fs::exists(folder_ / "ran")) << "the installer never starts";
  }
  // The same installer on a real package does run.
  Outcome outcome = Install();
  EXPECT_EQ(outcome.reason, RVTaskTerminationReasonExit);
  EXPECT_TRUE(fs::exists(folder_ / "ran"));
}

TEST_F(InstallToolTest, AnInstallerEndedBySignalIsReportedAsSuch) {
  Installer("kill -KILL $$\n");
  Outcome outcome = Install();
  ASSERT_FALSE(outcome.callError);
  EXPECT_EQ(outcome.reason, RVTaskTerminationReasonUncaughtSignal);
  EXPECT_EQ(outcome.status, 9);
}

// Through the install service, as the framework meets it: how the installer ended is told
// as it was. A signal is named, never taken for the exit status of the same number (SIGILL
// is 4, "not newer"; SIGBUS 7, "busy"; SIGFPE 8, "no space"; SIGABRT 6, "failed its check").
TEST_F(InstallToolTest, TheServiceNamesASignalAndKeepsAnExitStatusWithItsReason) {
  struct Case {
    std::string script;
    qint64 code;
    QString description;
    QString causeDomain;
    QString cause;
  };
  const Case cases[] = {
      {"kill -ILL $$\n", SIGILL, "Installation failed: 2/4", RVInstallerSignalDomain, "SIGILL"},
      {"kill -BUS $$\n", SIGBUS, "Installation failed: 2/7", RVInstallerSignalDomain, "SIGBUS"},
      {"kill -FPE $$\n", SIGFPE, "Installation failed: 2/8", RVInstallerSignalDomain, "SIGFPE"},
      {"kill -ABRT $$\n", SIGABRT, "Installation failed: 2/6", RVInstallerSignalDomain, "SIGABRT"},
      {"kill -KILL $$\n", SIGKILL, "Installation failed: 2/9", RVInstallerSignalDomain, "SIGKILL"},
      // A signal after a STATUS line: the line is no reason for it.
      {"echo installer:STATUS:version 9 is not newer\nkill -BUS $$\n", SIGBUS, "Installation failed: 2/7",
       RVInstallerSignalDomain, "SIGBUS"},
      {"echo installer:STATUS:another installation is running\nexit 7\n", 7,
       "Installation failed: 1/7: another installation is running", RVInstallerErrorDomain, "another installation is running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Installer(c.script);
    foundation::Error error = ServiceInstall(QString());
    EXPECT_EQ(error.domain(), RVIsolatedInstallErrorDomain);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.localizedDescription(), c.description);
    EXPECT_EQ(error.underlyingError().domain(), c.causeDomain);
    EXPECT_EQ(error.underlyingError().localizedDescription(), c.cause);
  }
}

TEST_F(InstallToolTest, TheAnnouncedVersionReachesTheInstallerAndOnlyAPlainOne) {
  Installer("printf '%s|' \"$@\" > \"$(dirname \"$0\")/arguments\"\n");
  EXPECT_FALSE(ServiceInstall(QStringLiteral("8.0")));
  EXPECT_EQ(ReadFile(folder_ / "arguments"), "install|--package-fd|3|--version|8.0|");
  EXPECT_FALSE(ServiceInstall(QString()));
  EXPECT_EQ(ReadFile(folder_ / "arguments"), "install|--package-fd|3|") << "nothing announced, nothing compared";
  fs::remove(folder_ / "arguments");
  for (const QString& version : {QStringLiteral("8.0\n--root"), QString(65, QLatin1Char('9'))}) {
    foundation::Error error = ServiceInstall(version);
    EXPECT_EQ(error.localizedDescription(), "Invalid announced version.");
    EXPECT_FALSE(fs::exists(folder_ / "arguments")) << "the installer never starts";
  }
}

TEST_F(InstallToolTest, RemovingTheToolDeletesItsOwnProgramOnly) {
  WriteFile(folder_ / "vesk.ostrel.installer", "the tool");
  auto connection = ipc::Connection::ToPath(socket_);
  connection->Resume();
  ipc::Message reply;
  ASSERT_FALSE(connection->SendSync(RVInstallToolWire::kRemoveToolSelector, ipc::Message(), &reply, 30s));
  EXPECT_FALSE(ipc::DecodeError(reply.arguments.at(0)));
  EXPECT_FALSE(fs::exists(folder_ / "vesk.ostrel.installer"));
  EXPECT_TRUE(fs::exists(folder_ / "package"));
  // Gone already: the deletion's error.
  ASSERT_FALSE(connection->SendSync(RVInstallToolWire::kRemoveToolSelector, ipc::Message(), &reply, 30s));
  EXPECT_EQ(ipc::DecodeError(reply.arguments.at(0)).code(), ENOENT);
  connection->Invalidate();
}

TEST_F(InstallToolTest, AMissingInstallerIsAnErrorNotAStatus) {
  Outcome outcome = Install();
  ASSERT_FALSE(outcome.callError);
  EXPECT_EQ(outcome.reason, 0);
  EXPECT_EQ(outcome.error.code(), EINVAL);
  EXPECT_TRUE(outcome.error.localizedDescription().startsWith("Invalid installer path: "));
}

// The tool's socket as the tool serves it: connections capped per user and closed when idle.
class InstallToolServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "root's calls are the authorised ones without polkit; this runs as root";
    socket_ = QString::fromStdString((folder_ / "tool.sock").string());
    listener_ = ipc::Listener::ListenOnPath(socket_, {});
    ASSERT_TRUE(listener_);
    WriteFile(folder_ / "vesk.ostrel.installer", "the tool");
    server_ = std::make_unique<RVInstallToolServer>(*listener_, QString::fromStdString((folder_ / "vesk.ostrel.installer").string()),
                                                    3s);
    listener_->Resume();
  }
  void TearDown() override {
    for (auto& client : clients_) client->Invalidate();
    if (listener_) listener_->Invalidate();
    server_.reset();
  }

  // A client whose `interrupted` flag goes up when the tool closes the connection.
  struct Client {
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<std::atomic<bool>> interrupted = std::make_shared<std::atomic<bool>>(false);
  };
  Client Connect() {
    Client client{ipc::Connection::ToPath(socket_)};
    client.connection->SetInterruptionHandler([flag = client.interrupted] { *flag = true; });
    client.connection->Resume();
    clients_.push_back(client.connection);
    return client;
  }
  static foundation::Error Version(const Client& client) {
    return client.connection->SendSync(RVInstallToolWire::kCompatibleVersionSelector, ipc::Message(), nullptr, 30s);
  }
  static bool WaitFor(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !done();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  ScratchFolder folder_;
  QString socket_;
  std::shared_ptr<ipc::Listener> listener_;
  std::unique_ptr<RVInstallToolServer> server_;
  std::vector<std::shared_ptr<ipc::Connection>> clients_;
};

TEST_F(InstallToolServerTest, AConnectionWithoutAnAuthorisedCallIsClosedAndOneUserHoldsFewPlaces) {
  std::vector<Client> held;
  for (std::size_t i = 0; i < kRVInstallToolConnectionsPerUser; ++i) {
    held.push_back(Connect());
    ASSERT_FALSE(Version(held.back())) << "connection " << i;
  }
  Client beyond = Connect();
  EXPECT_EQ(Version(beyond).code(), ipc::kConnectionInterrupted) << "this user's places are taken";
  // Asking for the version is no authorised call: every held connection is closed soon.
  for (const Client& client : held) EXPECT_TRUE(WaitFor([&] { return client.interrupted->load(); }));
  EXPECT_TRUE(WaitFor([&] { return server_->connectionCount() == 0; }));
  EXPECT_FALSE(Version(beyond)) << "and the places are free again";
}

TEST_F(InstallToolServerTest, AnAuthorisedConnectionStaysOpen) {
  Client authorised = Connect();
  ipc::Message reply;
  ASSERT_FALSE(authorised.connection->SendSync(RVInstallToolWire::kRemoveToolSelector, ipc::Message(), &reply, 30s));
  EXPECT_FALSE(ipc::DecodeError(reply.arguments.at(0)));
  // One opened later, idle, is closed; the authorised one, whose limit ran out first, stays.
  Client idle = Connect();
  ASSERT_FALSE(Version(idle));
  EXPECT_TRUE(WaitFor([&] { return idle.interrupted->load(); }));
  // The tool lets go of a closed connection on that connection's own queue, which may come
  // a little after its client has seen the close.
  EXPECT_TRUE(WaitFor([&] { return server_->connectionCount() == 1u; })) << server_->connectionCount();
  EXPECT_FALSE(authorised.interrupted->load());
}

}  // namespace

namespace {

// The install service's authority request against stand-in authority programs, with the tool
// absent (its socket path leads nowhere).
class AuthorityRequestTest : public ::testing::Test {
 protected:
  // The service's outcome when the authority program runs `script` (arguments: -uuid UUID;
  // descriptor 3: the answer).
  foundation::Error Request(const std::string& script, std::chrono::milliseconds timeout = 10s,
                            const std::function<void(RVIsolatedInstall&)>& during = {}, const std::string& socket = "no-tool.sock") {
    fs::create_directories(folder_ / "Ostrel Software Update");
    fs::path program = folder_ / "Ostrel Software Update/Ostrel Software Update";
    WriteFile(program, "#!/bin/sh\n" + script);
    fs::permissions(program, fs::perms(0755));
    RVIsolatedInstall::Configuration configuration{
        QJsonObject{{"SMPrivilegedExecutables", QJsonObject{{"vesk.ostrel.installer", "uid 0"}}},
                    {"RVInstallAuthorityApp", "Ostrel Software Update"}},
        QString::fromStdString(folder_.path().string()), QString::fromStdString((folder_ / socket).string()), timeout, 1s};
    auto install = std::make_shared<RVIsolatedInstall>(nullptr, configuration);
    std::promise<foundation::Error> answered;
    install->requestAuthorityWithIdentifier(uuid_, [&](const foundation::Error& error) { answered.set_value(error); });
    if (during) during(*install);
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  ScratchFolder folder_;
  QUuid uuid_ = QUuid::createUuid();
};

TEST_F(AuthorityRequestTest, OnlyTheAnswerLineForThisRequestDecides) {
  const std::string uuid = uuid_.toString(QUuid::WithoutBraces).toStdString();
  struct Case {
    std::string name;
    std::string script;
    qint64 code;  // 0: success
    QString text;
  };
  const Case cases[] = {
      {"approved", "echo '{\"uuid\":\"" + uuid + "\"}' >&3\n", 0, {}},
      {"denied, with the program's reason",
       "echo '{\"uuid\":\"" + uuid + "\",\"error-code\":13,\"error-localizedDescription\":\"Authorization denied.\"}' >&3\nexit 1\n",
       EPERM, "Authorization denied."},
      {"a failure without a reason", "echo '{\"uuid\":\"" + uuid + "\",\"error-code\":5}' >&3\n", EPERM, "Authority denied"},
      {"an answer to another request", "echo '{\"uuid\":\"" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + "\"}' >&3\n",
       EPERM, "Authority denied"},
      {"exit status 0 without an answer", "exit 0\n", EPERM, "Authority denied"},
      {"garbage", "echo 'not json' >&3\n", EPERM, "Authority denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::Error error = Request(c.script);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.localizedDescription(), c.text);
  }
}

TEST_F(AuthorityRequestTest, NoAnswerInTimeIsAnErrorAndTheProgramDoesNotLinger) {
  auto started = std::chrono::steady_clock::now();
  foundation::Error error = Request("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 600\n", 300ms);
  EXPECT_EQ(error.code(), ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  pid_t pid = std::stoi(ReadFile(folder_ / "Ostrel Software Update/pid"));
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the authority program was ended";
}

TEST_F(AuthorityRequestTest, ABusyToolIsToldApartFromAMissingOneAndNeverSetUpAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tool's socket must be root's";
  // A tool whose places are all taken: it closes every connection unserved.
  auto busy = ipc::Listener::ListenOnPath(QString::fromStdString((folder_ / "busy.sock").string()), {});
  ASSERT_TRUE(busy);
  busy->SetDelegate([](const std::shared_ptr<ipc::Connection>&) { return false; });
  busy->Resume();
  const std::string uuid = uuid_.toString(QUuid::WithoutBraces).toStdString();
  foundation::Error error =
      Request("touch \"$(dirname \"$0\")/ran\"\necho '{\"uuid\":\"" + uuid + "\"}' >&3\n", 10s, {}, "busy.sock");
  EXPECT_EQ(error.code(), EBUSY);
  EXPECT_EQ(error.localizedDescription(), "The install tool is busy. Try again in a moment.");
  EXPECT_FALSE(fs::exists(folder_ / "Ostrel Software Update/ran")) << "no second setup";
  busy->Invalidate();
}

TEST_F(AuthorityRequestTest, TheFrameworkGoingAwayEndsTheWait) {
  foundation::Error error = Request("exec sleep 600\n", 60s, [](RVIsolatedInstall& install) {
    std::this_thread::sleep_for(100ms);
    install.cancel();
  });
  EXPECT_EQ(error.code(), ECANCELED);
}

}  // namespace
