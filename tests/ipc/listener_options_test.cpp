// Listener options and call deadlines: socket file modes, the user of the serving peer,
// caps on frame size and connections, sockets handed down by a socket activator, and
// synchronous calls that give up on a silent peer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCborArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ipc/connection.hpp"
#include "ipc/listener.hpp"
#include "process/child.hpp"

namespace {

using namespace std::chrono_literals;

// Drives a listener over real sockets and judges it by what synchronous calls bring back: no
// error, or a code such as kConnectionInterrupted. Serve installs a delegate that exports the
// handlers, resumes each accepted connection and notes its peer's uid, while Client connects from
// this same process. Where another user or a passed-in socket is needed, Start and RunToEnd run a
// copy of the peer program, which the tests read through its exit status, its "ready" line or its
// replies. The delegate's two lists, accepted_ and peer_uids_, are touched only under mutex_.
constexpr uid_t kNobody = 65534;

// The condition is tested before the clock, so one that already holds succeeds without a sleep.
// When `done` itself makes a synchronous call, the limit is looked at only between calls, and the
// whole wait may run past it.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An unset variable gives an empty string, and the peer is then looked for at
// /tests/ipc-test-peer.
QString BuildDir() { return QString::fromLocal8Bit(qgetenv("OSTREL_BUILD_DIR")); }

// The peer program, copied where any user may run it (the build tree may be private).
class PeerProgram {
 public:
  PeerProgram() {
    // QTemporaryDir makes its folder for the owner alone. Without the chmod that follows, another
    // user could not reach the program inside, whatever mode the file itself has.
    folder_.setAutoRemove(true);
    ::chmod(QFile::encodeName(folder_.path()).constData(), 0755);
    path_ = folder_.filePath("ipc-test-peer");
    QFile::copy(BuildDir() + "/tests/ipc-test-peer", path_);
    ::chmod(QFile::encodeName(path_).constData(), 0755);
  }
  std::string path() const { return path_.toStdString(); }

 private:
  // Deleted with its contents when this object goes. Tests therefore declare a PeerProgram before
  // the Running that uses it: destruction in reverse order ends the child first.
  QTemporaryDir folder_;
  QString path_;
};

// Runs `arguments` (the program first); for the serving modes, waits for its "ready" line.
struct Running {
  // Stays null when the start failed or when the test serves the socket itself, so the destructor
  // checks it. A child already reaped gets no signal, because its process ID may belong to another
  // process by then.
  std::unique_ptr<process::Child> child;
  ~Running() {
    if (child && !child->reaped()) {
      child->Signal(SIGTERM);
      child->Wait();
    }
  }
};

// Returns null when the program cannot be started. `arguments` must not be empty, since its first
// element is taken as the path and only the rest are passed on as arguments.
std::unique_ptr<process::Child> Start(std::vector<std::string> arguments, bool waitReady) {
  process::Options options;
  options.path = arguments.front();
  options.arguments.assign(arguments.begin() + 1, arguments.end());
  // The serving peer reads standard input until it ends, so the open pipe held by the returned
  // Child keeps it running. Standard error is inherited, which puts the peer's complaints into the
  // test's own output.
  options.stdio = {process::Stdio::kPipe, process::Stdio::kPipe, process::Stdio::kInherit};
  auto child = process::Child::Start(options);
  if (!child || !waitReady) return child;
  pollfd wait{child->standardOutput().get(), POLLIN, 0};
  char line[16] = {};
  // One poll of at most 5 s and one read are enough, because the peer flushes the whole short line
  // at once. Reading one byte less than the array holds keeps the terminating zero. A peer that is
  // not ready marks the test as failed, but the child is still returned so that its owner can stop
  // it.
  if (::poll(&wait, 1, 5000) != 1 || ::read(wait.fd, line, sizeof line - 1) <= 0 ||
      std::string(line).rfind("ready", 0) != 0) {
    ADD_FAILURE() << "the peer did not get ready";
  }
  return child;
}

// Folds the ending into one number as a shell does: an exit status stays as it is, any other
// ending adds 128, so status 15 becomes 143. A program that never started gives -1.
int RunToEnd(std::vector<std::string> arguments) {
  auto child = Start(std::move(arguments), false);
  if (!child) return -1;
  // Closing the pipe gives the program an end of input; one that reads standard input would
  // otherwise keep Wait from returning.
  child->standardInput().reset();
  process::Termination end = child->Wait();
  return end.reason == process::Termination::Reason::kExit ? end.status : 128 + end.status;
}

// setpriv replaces itself with the command, so the exit status and any signal are the command's
// own. Clearing the groups matters as much as the IDs: a supplementary group kept from root could
// still open files to it. Switching users this way needs root, hence the geteuid checks in the
// tests.
std::vector<std::string> AsNobody(std::vector<std::string> command) {
  std::vector<std::string> line{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  line.insert(line.end(), command.begin(), command.end());
  return line;
}

// A listener in a fresh folder that every user may enter; each accepted connection answers
// "ping:withReply:" and whatever `configure` adds.
class ListenerOptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The mode set next is 0777 and not 0755 because one test has the serving peer run as another
    // user, who must be able to create the socket file here.
    ASSERT_TRUE(folder_.isValid());
    ::chmod(QFile::encodeName(folder_.path()).constData(), 0777);
    path_ = folder_.filePath("service.sock");
  }
  void TearDown() override {
    std::vector<std::shared_ptr<ipc::Connection>> accepted;
    {
      // The list is swapped out under the lock and invalidated after it is released, so Invalidate
      // never runs while holding the mutex that the delegate also needs.
      std::lock_guard lock(mutex_);
      accepted.swap(accepted_);
    }
    for (auto& connection : accepted) connection->Invalidate();
    if (listener_) listener_->Invalidate();
  }

  void Serve(std::shared_ptr<ipc::Listener> listener, ipc::Listener::Limits limits = {},
             std::function<void(ipc::Connection&)> configure = {}) {
    // A failed ASSERT leaves only this function, not the calling test, whose later calls then fail
    // against a socket nobody serves.
    ASSERT_TRUE(listener);
    listener_ = std::move(listener);
    // Limits and delegate are both in place before Resume at the end, so even the first connection
    // meets them.
    listener_->SetLimits(limits);
    listener_->SetDelegate([this, configure](const std::shared_ptr<ipc::Connection>& connection) {
      connection->Export("ping:withReply:", [](ipc::Message&, ipc::Reply reply) { reply.Send(ipc::Message()); });
      // Runs before the connection is resumed, so no message can arrive ahead of the handler meant
      // for it.
      if (configure) configure(*connection);
      auto peer = connection->peerCredentials();
      connection->Resume();
      std::lock_guard lock(mutex_);
      // Credentials may be absent; the connection is accepted all the same and just leaves no uid
      // in the list.
      if (peer) peer_uids_.push_back(peer->uid);
      accepted_.push_back(connection);
      return true;
    });
    listener_->Resume();
  }

  std::shared_ptr<ipc::Connection> Client() {
    auto client = ipc::Connection::ToPath(path_);
    client->Resume();
    // Kept until the fixture goes, so a test may use `Client()->SendSync(...)` without holding the
    // connection itself. A refusal by the listener shows up only as the error of a call.
    clients_.push_back(client);
    return client;
  }

  QTemporaryDir folder_;
  QString path_;
  std::shared_ptr<ipc::Listener> listener_;
  std::vector<std::shared_ptr<ipc::Connection>> clients_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ipc::Connection>> accepted_;
  std::vector<uid_t> peer_uids_;
};

TEST_F(ListenerOptionsTest, ASocketFileModeLetsOtherUsersConnect) {
  foundation::Error error;
  Serve(ipc::Listener::ListenOnPath(path_, 0666, {}, &error));
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path_).constData(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask keeps all permission bits and drops the file type. The exact match shows that the
  // umask took nothing away: 022 would have left 0644.
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as nobody needs root (setpriv)";

  PeerProgram peer;
  EXPECT_EQ(RunToEnd(AsNobody({peer.path(), "client", path_.toStdString()})), 0) << "nobody reaches the 0666 socket";
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(peer_uids_, std::vector<uid_t>{kNobody}) << "and the listener sees who it is";
  }
  // Without the mode the file keeps what the umask leaves, and nobody may not write to it.
  listener_->Invalidate();
  // With 022, others get no write permission, which Linux demands for connecting to a socket file.
  // The umask belongs to the whole process, so it is put back right after the bind.
  mode_t old_mask = ::umask(022);
  listener_ = nullptr;
  Serve(ipc::Listener::ListenOnPath(path_, {}, &error));
  ::umask(old_mask);
  EXPECT_NE(RunToEnd(AsNobody({peer.path(), "client", path_.toStdString()})), 0);
}

TEST_F(ListenerOptionsTest, AClientThatRequiresARootPeerRefusesAnyOther) {
  PeerProgram peer;
  Running server;
  if (::geteuid() == 0) {
    // The serving peer runs as nobody.
    server.child = Start(AsNobody({peer.path(), "serve", path_.toStdString()}), true);
  } else {
    // Not root: this very process is a peer that is not root.
    Serve(ipc::Listener::ListenOnPath(path_, {}));
  }
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(path_); }));

  auto strict = ipc::Connection::ToPath(path_);
  // Set before Resume, so the requirement holds before anything can be sent.
  strict->RequirePeerUid(0);
  strict->Resume();
  foundation::Error error = strict->SendSync("ping:withReply:", ipc::Message());
  EXPECT_EQ(error.code(), ipc::kConnectionInvalid);
  EXPECT_EQ(error.underlyingError().code(), EACCES);
  strict->Invalidate();

  // The same peer answers a client that does not insist.
  EXPECT_FALSE(Client()->SendSync("ping:withReply:", ipc::Message()));
  // And a client requiring the user the peer really is gets through.
  auto matching = ipc::Connection::ToPath(path_);
  // As root the server is the child running as nobody; otherwise it is this process, whose own
  // effective uid must match.
  matching->RequirePeerUid(::geteuid() == 0 ? kNobody : ::geteuid());
  matching->Resume();
  EXPECT_FALSE(matching->SendSync("ping:withReply:", ipc::Message()));
  matching->Invalidate();
}

TEST_F(ListenerOptionsTest, AnOversizedFrameEndsOnlyItsOwnConnection) {
  foundation::Error error;
  // The first limit is the frame size in bytes. The 0 puts no bar on connections, as both clients
  // below get their answers.
  Serve(ipc::Listener::ListenOnPath(path_, {}, &error), ipc::Listener::Limits{1024, 0});
  auto big = Client();
  auto small = Client();
  ASSERT_FALSE(small->SendSync("ping:withReply:", ipc::Message()));
  // 512 bytes and their framing fit into 1024, while the 2048 further down exceed it by payload
  // alone.
  ASSERT_FALSE(big->SendSync("ping:withReply:", ipc::Message(QCborArray{QByteArray(512, 'x')})));

  foundation::Error refused = big->SendSync("ping:withReply:", ipc::Message(QCborArray{QByteArray(2048, 'x')}));
  EXPECT_EQ(refused.code(), ipc::kConnectionInterrupted);
  EXPECT_FALSE(small->SendSync("ping:withReply:", ipc::Message())) << "the other connection goes on";
  EXPECT_FALSE(big->SendSync("ping:withReply:", ipc::Message())) << "the offender may connect again";
}

TEST_F(ListenerOptionsTest, ConnectionsBeyondTheCapAreClosedUntilOneEnds) {
  foundation::Error error;
  Serve(ipc::Listener::ListenOnPath(path_, {}, &error), ipc::Listener::Limits{ipc::kMaximumMessageSize, 2});
  auto first = Client();
  auto second = Client();
  // An answered ping proves that the server has taken the connection; only after both answers are
  // the two places surely in use when the third client tries.
  ASSERT_FALSE(first->SendSync("ping:withReply:", ipc::Message()));
  ASSERT_FALSE(second->SendSync("ping:withReply:", ipc::Message()));
  auto third = Client();
  EXPECT_EQ(third->SendSync("ping:withReply:", ipc::Message()).code(), ipc::kConnectionInterrupted);

  first->Invalidate();
  // Once the server has seen the first one go, the third gets its place.
  EXPECT_TRUE(WaitFor([&] { return !third->SendSync("ping:withReply:", ipc::Message()); }));
  EXPECT_FALSE(second->SendSync("ping:withReply:", ipc::Message()));
}

TEST_F(ListenerOptionsTest, OneUserCannotTakeThePlacesOfOthers) {
  foundation::Error error;
  ipc::Listener::Limits limits;
  // The total is far out of reach, so the refusal of the third client can only come from the limit
  // of 2 per user.
  limits.maximumConnections = 16;
  limits.maximumConnectionsPerUser = 2;
  Serve(ipc::Listener::ListenOnPath(path_, 0666, {}, &error), limits);
  auto first = Client();
  auto second = Client();
  ASSERT_FALSE(first->SendSync("ping:withReply:", ipc::Message()));
  ASSERT_FALSE(second->SendSync("ping:withReply:", ipc::Message()));
  auto third = Client();
  EXPECT_EQ(third->SendSync("ping:withReply:", ipc::Message()).code(), ipc::kConnectionInterrupted)
      << "this user holds its two places";
  if (::geteuid() == 0) {
    PeerProgram peer;
    EXPECT_EQ(RunToEnd(AsNobody({peer.path(), "client", path_.toStdString()})), 0) << "another user still gets in";
  }
  first->Invalidate();
  EXPECT_TRUE(WaitFor([&] { return !third->SendSync("ping:withReply:", ipc::Message()); }));
}

TEST_F(ListenerOptionsTest, ASocketActivatorsListenerAcceptsConnections) {
  const char* activator = "/usr/bin/systemd-socket-activate";
  if (::access(activator, X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate is not installed";
  PeerProgram peer;
  Running server;
  // Not waited for: the activator starts the peer only when the first connection comes in, so no
  // "ready" could appear before the ping.
  server.child = Start({activator, "-l", path_.toStdString(), peer.path(), "activated"}, false);
  ASSERT_TRUE(server.child);
  // The activator makes the socket's file when it binds, a moment before it listens: the
  // first call may be refused, so it is tried until it goes through.
  auto ping = [&](ipc::Message* reply) {
    auto client = ipc::Connection::ToPath(path_);
    client->Resume();
    const bool failed = bool(client->SendSync("ping:withReply:", ipc::Message(), reply));
    client->Invalidate();
    return !failed;
  };
  ipc::Message reply;
  ASSERT_TRUE(WaitFor([&] { return ping(&reply); }, 20000ms));
  // The peer answers with its process ID; a number other than this process's own shows that the
  // answer came from outside.
  EXPECT_NE(reply.arguments.at(0).toInteger(), qint64(::getpid()));
  for (int i = 1; i < 3; ++i) {
    ipc::Message again;
    ASSERT_TRUE(ping(&again)) << "connection " << i;
    EXPECT_NE(again.arguments.at(0).toInteger(), qint64(::getpid()));
  }
}

TEST(SocketActivated, RefusesWhenNothingWasHandedDown) {
  ::unsetenv("LISTEN_PID");
  foundation::Error error;
  EXPECT_FALSE(ipc::Listener::SocketActivated({}, &error));
  EXPECT_EQ(error.code(), ENOTSOCK);
  // Variables meant for another process are not taken either.
  ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  // LISTEN_PID now names the next process ID, so the one descriptor announced is not for this
  // process. The variables go even on refusal, which keeps children from inheriting them.
  EXPECT_FALSE(ipc::Listener::SocketActivated({}, &error));
  EXPECT_EQ(::getenv("LISTEN_FDS"), nullptr) << "the variables are removed";
}

TEST_F(ListenerOptionsTest, ASyncCallGivesUpOnASilentPeerAndDropsItsLateReply) {
  std::mutex held_mutex;
  std::vector<ipc::Reply> held;
  foundation::Error error;
  Serve(ipc::Listener::ListenOnPath(path_, {}, &error), {}, [&](ipc::Connection& connection) {
    connection.Export("hold:withReply:", [&](ipc::Message&, ipc::Reply reply) {
      std::lock_guard lock(held_mutex);
      // Keeping the Reply without sending it makes the peer silent, and lets the test answer at a
      // moment of its choosing.
      held.push_back(reply);
    });
    // Reports progress every 20 ms for 200 ms, then answers.
    connection.Export("work:withReply:", [&connection](ipc::Message&, ipc::Reply reply) {
      std::thread([&connection, reply]() mutable {
        for (int i = 0; i < 10; ++i) {
          std::this_thread::sleep_for(20ms);
          connection.Send("progress:", ipc::Message(QCborArray{i}));
        }
        reply.Send(ipc::Message(QCborArray{"done"}));
      }).detach();
    });
  });
  // Client() would resume at once; here the "progress:" handler has to be exported first.
  auto client = ipc::Connection::ToPath(path_);
  clients_.push_back(client);
  std::atomic<int> progress = 0;
  client->Export("progress:", [&](ipc::Message&, ipc::Reply) { ++progress; });
  client->Resume();

  auto started = std::chrono::steady_clock::now();
  foundation::Error late = client->SendSync("hold:withReply:", ipc::Message(), nullptr, 100ms);
  EXPECT_EQ(late.code(), ipc::kConnectionTimedOut);
  EXPECT_EQ(late.underlyingError().code(), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  // The late reply goes nowhere; the next call gets its own answer.
  {
    std::lock_guard lock(held_mutex);
    ASSERT_EQ(held.size(), 1u);
    held.front().Send(ipc::Message(QCborArray{"late"}));
  }
  ipc::Message reply;
  ASSERT_FALSE(client->SendSync("work:withReply:", ipc::Message(), &reply, 100ms))
      << "progress every 20 ms keeps a 100 ms limit from running out over 200 ms";
  // Had the late answer been matched to this call, the text would be "late".
  EXPECT_EQ(reply.arguments.at(0).toString(), "done");
  // The ten messages go out before the answer on the same connection, so all are counted once the
  // call returns.
  EXPECT_EQ(progress, 10);
}

}  // namespace
