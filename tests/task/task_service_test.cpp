// The task service as a client sees it on the wire: a raw connection to vesk.test.task,
// which runs vesk-task-helper.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>

#include "VeskTask/VeskTaskServiceProtocol.hpp"
#include "VeskTask/VeskTaskVersion.hpp"
#include "busy_cpus.hpp"
#include "foundation/bundle.hpp"
#include "foundation/localized_string.hpp"
#include "ipc/error.hpp"
#include "task_support.hpp"

namespace {

// Drives the task service with small helper scripts over a raw ipc connection and checks which
// messages come back, in which order and with what content. The fixture's Launch sends a request
// and returns without waiting; launch reports, termination reports and replies then gather in a
// recorder under the request's identifier. Tests poll that recorder with WaitFor before they look
// at pids, statuses, pipes or errors. The connection's queue fills the recorder while the test
// reads it, so a mutex guards the event list. Expected error texts come from the service's own
// bundle, found through OSTREL_BUILD_DIR.
const QString kHelper = QStringLiteral("vesk-task-helper");

// Everything the service sends, in arrival order (all on the connection's queue).
class WireRecorder : public VeskTaskServiceProgressProtocol {
 public:
  // The kind decides which fields are set: a launch has pid and the three pipe handles, a
  // termination has pid and status, a reply has error. Other fields keep their defaults, so a
  // reply has pid 0.
  struct Event {
    std::string kind;  // "launch", "terminated", "reply"
    QUuid identifier;
    qint64 pid = 0;
    qint64 status = 0;
    foundation::Error error;
    process::FileHandle input, output, error_output;
  };

  // The handles stay in the recorded event, which lets a test read a child's output even after its
  // termination has been reported.
  void taskWithIdentifierDidLaunchProcess(const QUuid& identifier, qint64 pid, process::FileHandle input,
                                          process::FileHandle output, process::FileHandle error) override {
    Event event = Make("launch", identifier, pid);
    event.input = std::move(input);
    event.output = std::move(output);
    event.error_output = std::move(error);
    Add(std::move(event));
  }
  // The status is an exit code or a signal number: 3 after "exit 3", 9 after "kill 9". Only the
  // error in the reply tells the two apart.
  void taskWithIdentifierDidTerminateProcess(const QUuid& identifier, qint64 pid, qint64 status) override {
    Event event = Make("terminated", identifier, pid);
    event.status = status;
    Add(std::move(event));
  }
  // A reply does not name its task, so the handlers in Launch pass in the identifier they
  // captured.
  void Reply(const QUuid& identifier, const foundation::Error& error) {
    Event event = Make("reply", identifier, 0);
    event.error = error;
    Add(std::move(event));
  }

  // Copies the matching events under the lock, so callers can walk the result while new events
  // arrive. An identifier without events gives an empty vector.
  std::vector<Event> For(const QUuid& identifier) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> found;
    for (const auto& event : events_) {
      if (event.identifier == identifier) found.push_back(event);
    }
    return found;
  }
  std::vector<std::string> KindsFor(const QUuid& identifier) const {
    std::vector<std::string> kinds;
    for (const auto& event : For(identifier)) kinds.push_back(event.kind);
    return kinds;
  }
  // Returns the earliest event of that kind, or nullopt. Tests dereference the result directly, so
  // they must first have waited for the event.
  std::optional<Event> First(const QUuid& identifier, const std::string& kind) const {
    for (const auto& event : For(identifier)) {
      if (event.kind == kind) return event;
    }
    return std::nullopt;
  }

 private:
  static Event Make(std::string kind, const QUuid& identifier, qint64 pid) {
    Event event;
    event.kind = std::move(kind);
    event.identifier = identifier;
    event.pid = pid;
    return event;
  }
  void Add(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Reads a pipe to its end (or gives up after `milliseconds`).
QByteArray ReadToEnd(const process::FileHandle& handle, int milliseconds = 3000) {
  QByteArray all;
  char buffer[4096];
  for (;;) {
    pollfd fd{handle->get(), POLLIN, 0};
    // The timeout covers one wait for data, not the whole read. The marker makes a comparison fail
    // visibly, with the partial output in front of it, when the pipe is never closed.
    if (::poll(&fd, 1, milliseconds) <= 0) return all + "<timeout>";
    ssize_t got = ::read(handle->get(), buffer, sizeof buffer);
    // Zero means that the last write end is closed. A read error ends the loop in the same way.
    if (got <= 0) return all;
    all.append(buffer, got);
  }
}

// Reads until `text` has arrived (or gives up after `milliseconds`).
bool ReadUntil(const process::FileHandle& handle, const QByteArray& text, int milliseconds = 3000) {
  QByteArray all;
  char buffer[256];
  // Searches everything read so far, so a text split over two reads is still found. Bytes that
  // arrive in the same read after the text are consumed and dropped.
  while (!all.contains(text)) {
    pollfd fd{handle->get(), POLLIN, 0};
    if (::poll(&fd, 1, milliseconds) <= 0) return false;
    ssize_t got = ::read(handle->get(), buffer, sizeof buffer);
    if (got <= 0) return false;
    all.append(buffer, got);
  }
  return true;
}

class TaskServiceTest : public testing::Test {
 protected:
  void SetUp() override { connection_ = Connect(recorder_); }
  void TearDown() override {
    if (connection_) connection_->Invalidate();
  }

  static std::shared_ptr<ipc::Connection> Connect(WireRecorder& recorder) {
    auto connection = ipc::Connection::ToService(QStringLiteral("vesk.test.task"));
    // The recorder is exported before Resume so that it is in place when messages start to flow.
    // It is passed as a plain pointer and must outlive the connection's use of it.
    VeskTaskWire::ExportProgress(*connection, &recorder);
    connection->Resume();
    return connection;
  }

  // Passing an identifier that is already in use is how a test provokes the duplicate error. A
  // null connection or recorder stands for the fixture's own.
  QUuid Launch(const QStringList& script, const QString& executable = kHelper, QUuid identifier = QUuid::createUuid(),
               std::shared_ptr<ipc::Connection> connection = nullptr, WireRecorder* recorder = nullptr) {
    if (!connection) connection = connection_;
    if (!recorder) recorder = &recorder_;
    // Both the proxy's error handler and the request's reply handler record a "reply", so a broken
    // connection also ends the wait for one. They run after Launch has returned, hence the
    // captures by value.
    VeskTaskWire::ServiceProxy proxy(connection, [recorder, identifier](const foundation::Error& error) {
      recorder->Reply(identifier, error);
    });
    proxy.taskWithExecutable(executable, script, identifier, [recorder, identifier](const foundation::Error& error) {
      recorder->Reply(identifier, error);
    });
    return identifier;
  }

  // Turns the asynchronous request into a blocking call. An error that tests false means the
  // service accepted the request, not that the child has ended.
  foundation::Error Terminate(const QUuid& identifier) {
    std::optional<foundation::Error> outcome;
    std::mutex mutex;
    auto finish = [&](const foundation::Error& error) {
      std::lock_guard lock(mutex);
      outcome = error;
    };
    VeskTaskWire::ServiceProxy(connection_, finish).terminateTaskWithIdentifier(identifier, finish);
    // The handler may run on another thread, so the predicate takes the same lock before it looks
    // at the outcome.
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(mutex);
      return outcome.has_value();
    }));
    return outcome.value_or(foundation::Error());
  }

  bool WaitForKind(const QUuid& identifier, const std::string& kind, WireRecorder* recorder = nullptr) {
    if (!recorder) recorder = &recorder_;
    return WaitFor([&] { return recorder->First(identifier, kind).has_value(); });
  }

  // Builds the error a test expects, with its text looked up in the service's bundle, so the tests
  // do not repeat the wording.
  foundation::Error ServiceError(const char* key, qint64 code) {
    foundation::Bundle bundle(BuildDirectory() + QStringLiteral("/tests/services/vesk.test.task"));
    return foundation::Error(QStringLiteral("VeskTaskService"), code,
                             foundation::LocalizedString(bundle, QString::fromLatin1(key)));
  }

  // Declared before the connection and therefore destroyed after it, since the connection holds a
  // pointer to it.
  WireRecorder recorder_;
  std::shared_ptr<ipc::Connection> connection_;
};

TEST_F(TaskServiceTest, ReportsLaunchLinesTerminationAndReplyInOrder) {
  QUuid id = Launch({"out", "hel", "sleep", "10", "out", "lo\\n", "err", "oops\\n", "exit", "0"});
  ASSERT_TRUE(WaitForKind(id, "launch"));
  auto launch = *recorder_.First(id, "launch");
  EXPECT_GT(launch.pid, 0);
  ASSERT_TRUE(launch.input && launch.output && launch.error_output);
  // "hel" and "lo" are written with a pause between them but read as one text: the pipe carries
  // raw bytes, and the read goes on until the child's end is closed.
  EXPECT_EQ(ReadToEnd(launch.output), "hello\n");
  EXPECT_EQ(ReadToEnd(launch.error_output), "oops\n");
  // After a normal exit the reply comes last, so once it is here the termination has been recorded
  // too.
  ASSERT_TRUE(WaitForKind(id, "reply"));
  EXPECT_EQ(recorder_.KindsFor(id), (std::vector<std::string>{"launch", "terminated", "reply"}));
  EXPECT_EQ(recorder_.First(id, "terminated")->status, 0);
  EXPECT_EQ(recorder_.First(id, "terminated")->pid, launch.pid);
  EXPECT_FALSE(recorder_.First(id, "reply")->error);
}

// A child that ends as soon as it has written is reported like any other, however busy the
// machine: launch report with its pipes (its line still in them), termination report, nil
// reply. Nothing about it depends on whether it still ran when the service looked.
TEST_F(TaskServiceTest, AChildThatEndsAtOnceIsReportedWithItsOutputLikeAnyOther) {
  BusyCpus busy;
  for (int i = 0; i < 20; ++i) {
    QUuid id = Launch({"out", "quick\\n", "exit", "0"});
    // Waits for the number of events, not for a kind, so that a wrong order shows up in the
    // comparison below. The limit is long because the machine is kept busy.
    ASSERT_TRUE(WaitFor([&] { return recorder_.For(id).size() == 3; }, 20000))
        << testing::PrintToString(recorder_.KindsFor(id));
    EXPECT_EQ(recorder_.KindsFor(id), (std::vector<std::string>{"launch", "terminated", "reply"}));
    EXPECT_FALSE(recorder_.First(id, "reply")->error) << recorder_.First(id, "reply")->error.text().toStdString();
    EXPECT_EQ(recorder_.First(id, "terminated")->status, 0);
    // Read only after the termination report: the line waits in the pipe because the recorded
    // launch still holds the read end.
    EXPECT_EQ(ReadToEnd(recorder_.First(id, "launch")->output), "quick\n");
  }
}

TEST(VeskTaskServiceStrings, EveryErrorOfTheServiceHasAText) {
  foundation::Bundle bundle(BuildDirectory() + QStringLiteral("/tests/services/vesk.test.task"));
  for (const char* key : {"task.error.duplicate", "task.error.notfound", "service.error.launch",
                          "service.error.launch.silent", "service.task.exit"}) {
    // A lookup that hands back the key itself counts as a missing text.
    EXPECT_NE(foundation::LocalizedString(bundle, QString::fromLatin1(key)), QString::fromLatin1(key)) << key;
  }
}

TEST_F(TaskServiceTest, ExitStatusTravelsInTheReportAndSignalDeathInTheReplyFirst) {
  struct Case {
    QStringList script;
    qint64 status;
    std::vector<std::string> order;
    bool error;
  };
  // A plain exit, even with status 3, gives a reply without error after the termination. Death by
  // signal 9 gives an error with code 9, and that reply comes before the termination.
  for (const Case& c : {Case{{"exit", "3"}, 3, {"launch", "terminated", "reply"}, false},
                        Case{{"kill", "9"}, 9, {"launch", "reply", "terminated"}, true}}) {
    QUuid id = Launch(c.script);
    ASSERT_TRUE(WaitFor([&] { return recorder_.For(id).size() == 3; })) << c.script.join(' ').toStdString();
    EXPECT_EQ(recorder_.KindsFor(id), c.order) << c.script.join(' ').toStdString();
    EXPECT_EQ(recorder_.First(id, "terminated")->status, c.status);
    foundation::Error reply = recorder_.First(id, "reply")->error;
    if (c.error) {
      EXPECT_EQ(reply, ServiceError("service.task.exit", c.status));
    } else {
      EXPECT_FALSE(reply) << reply.text().toStdString();
    }
  }
}

TEST_F(TaskServiceTest, TerminateAnswersAtOnceAndTheLaunchRequestGetsSignal15) {
  QUuid id = Launch({"wait"});
  ASSERT_TRUE(WaitForKind(id, "launch"));
  EXPECT_FALSE(Terminate(id));
  // Terminate has its own reply, which is not recorded, so the three events all belong to the
  // launch request.
  ASSERT_TRUE(WaitFor([&] { return recorder_.For(id).size() == 3; }));
  EXPECT_EQ(recorder_.KindsFor(id), (std::vector<std::string>{"launch", "reply", "terminated"}));
  EXPECT_EQ(recorder_.First(id, "reply")->error, ServiceError("service.task.exit", 15));
  EXPECT_EQ(recorder_.First(id, "terminated")->status, 15);

  EXPECT_EQ(Terminate(id), ServiceError("task.error.notfound", 404)) << "the ended task has no session";
  EXPECT_EQ(Terminate(QUuid::createUuid()), ServiceError("task.error.notfound", 404));
}

TEST_F(TaskServiceTest, ASecondLaunchWithARunningIdentifierIsRefusedAndTheChildKeepsRunning) {
  QUuid id = Launch({"wait"});
  ASSERT_TRUE(WaitForKind(id, "launch"));
  qint64 pid = recorder_.First(id, "launch")->pid;
  // Both requests now share one identifier in the recorder. The first child is still waiting and
  // has not been answered, so the first reply is the refusal.
  Launch({"exit", "0"}, kHelper, id);
  ASSERT_TRUE(WaitForKind(id, "reply"));
  EXPECT_EQ(recorder_.First(id, "reply")->error, ServiceError("task.error.duplicate", 0));
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_FALSE(Terminate(id));
  ASSERT_TRUE(WaitForKind(id, "terminated"));
}

TEST_F(TaskServiceTest, ChildSeesOnlyTheIdentifierVariableAndDescriptorsZeroToTwo) {
  QUuid id = Launch({"env", "fds"});
  ASSERT_TRUE(WaitForKind(id, "launch"));
  QByteArray expected = "vesk_framework_task_identifier=" + id.toString(QUuid::WithoutBraces).toUpper().toLatin1() +
                        "\nfds: 0 1 2\n";
  EXPECT_EQ(ReadToEnd(recorder_.First(id, "launch")->output), expected);
}

TEST_F(TaskServiceTest, RefusesExecutablesThatAreMissingOrNotPlainNames) {
  struct Case {
    QString executable;
    int number;
  };
  // A plain name that does not exist gives ENOENT. Names with a slash, the two dot names and the
  // empty name give EINVAL, even where the path might lead to a real program.
  for (const Case& c : {Case{"no-such-program", ENOENT}, Case{"../vesk-task-helper", EINVAL},
                        Case{"/bin/true", EINVAL}, Case{".", EINVAL}, Case{"..", EINVAL}, Case{"", EINVAL}}) {
    QUuid id = Launch({}, c.executable);
    ASSERT_TRUE(WaitForKind(id, "reply")) << c.executable.toStdString();
    foundation::Error expected = ServiceError("service.error.launch", c.number);
    foundation::Error reply = recorder_.First(id, "reply")->error;
    // Compared field by field because the reply also carries an underlying posix error, which the
    // expected error does not have.
    EXPECT_EQ(reply.domain(), expected.domain());
    EXPECT_EQ(reply.code(), c.number) << c.executable.toStdString();
    EXPECT_EQ(reply.localizedDescription(), expected.localizedDescription());
    EXPECT_EQ(reply.underlyingError().domain(), "posix");
    EXPECT_EQ(reply.underlyingError().code(), c.number);
    EXPECT_EQ(recorder_.KindsFor(id), std::vector<std::string>{"reply"}) << "no launch, no termination";
  }
}

TEST_F(TaskServiceTest, ClosingTheConnectionEndsItsChildrenAndNoOthers) {
  WireRecorder other_recorder;
  auto other = Connect(other_recorder);
  QUuid mine = Launch({"wait"});
  QUuid theirs = Launch({"wait"}, kHelper, QUuid::createUuid(), other, &other_recorder);
  ASSERT_TRUE(WaitForKind(mine, "launch"));
  ASSERT_TRUE(WaitForKind(theirs, "launch", &other_recorder));
  qint64 my_pid = recorder_.First(mine, "launch")->pid;
  qint64 their_pid = other_recorder.First(theirs, "launch")->pid;

  // Nothing terminates the child explicitly; closing its connection must be enough. The second
  // child belongs to another connection and has to survive this.
  connection_->Invalidate();
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(my_pid); }));
  EXPECT_TRUE(ProcessAlive(their_pid));
  other->Invalidate();
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(their_pid); }));
}

TEST_F(TaskServiceTest, KillingTheServiceInterruptsEndsItsChildrenAndTheNextLaunchStartsAnewService) {
  // The child ignores SIGTERM: only the service's death can end it.
  QUuid id = Launch({"ignore-term", "out", "ready\\n", "wait"});
  ASSERT_TRUE(WaitForKind(id, "launch"));
  qint64 child = recorder_.First(id, "launch")->pid;
  // The script prints this line after it has set SIGTERM to be ignored. Without the wait, the
  // signal could arrive earlier and end the child.
  ASSERT_TRUE(ReadUntil(recorder_.First(id, "launch")->output, "ready\n"));
  EXPECT_FALSE(Terminate(id));
  ::usleep(20000);
  EXPECT_TRUE(ProcessAlive(child)) << "SIGTERM is ignored";
  auto service = connection_->peerCredentials();
  ASSERT_TRUE(service);
  ASSERT_EQ(::kill(service->pid, SIGKILL), 0);

  // The launch request was still open when the service died, so its reply is the connection's
  // interruption error, not one from the service.
  ASSERT_TRUE(WaitForKind(id, "reply"));
  foundation::Error reply = recorder_.First(id, "reply")->error;
  EXPECT_EQ(reply.domain(), ipc::kConnectionErrorDomain);
  EXPECT_EQ(reply.code(), ipc::kConnectionInterrupted);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(child); }));

  // Uses the same connection object without reconnecting; the changed peer pid below proves that a
  // new service process answered.
  QUuid next = Launch({"exit", "0"});
  ASSERT_TRUE(WaitForKind(next, "reply"));
  EXPECT_EQ(recorder_.KindsFor(next), (std::vector<std::string>{"launch", "terminated", "reply"}));
  EXPECT_NE(connection_->peerCredentials()->pid, service->pid);
}

TEST(VeskTaskVersion, ExportsNumberAndText) {
  EXPECT_EQ(VeskTaskVersionNumber, 1.0);
  EXPECT_STREQ(VeskTaskVersionString, "@(#)PROGRAM:VeskTask  PROJECT:task-1\n");
}

}  // namespace
