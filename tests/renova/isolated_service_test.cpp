// The link to the isolated services, against a fake service program started through the
// real link: protocol round trips, progress before replies, one connection and task per
// call, and what a crashed or silent service gives.
#include "Renova/RVIsolatedService.hpp"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <QThread>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "Renova/Renova.hpp"
#include "ipc/error.hpp"
#include "process/child.hpp"

namespace {

using namespace std::chrono_literals;

// Each test makes its own links by service key, so the suite shares nothing but the place where
// services are looked up. That place leads to the fake program, which stands in for the download,
// parse, verify and install services alike.
class IsolatedServiceTest : public testing::Test {
 protected:
  // Runs once, before the first test of the suite, because a link made earlier would look for its
  // service elsewhere. OSTREL_BUILD_DIR has to be set: an unset variable reads as empty and leaves
  // the path "/tests/renova-services".
  static void SetUpTestSuite() {
    ipc::SetServiceSearchPath({QString::fromLocal8Bit(qgetenv("OSTREL_BUILD_DIR")) + "/tests/renova-services"});
  }
};

// Events in the order the test saw them, from any thread.
struct Events {
  // Guards the list, since progress observers and reply blocks may run on another thread than the
  // test.
  std::mutex mutex;
  std::vector<std::string> list;
  void Add(std::string event) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(event));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    // The returned vector is built before the lock is released, so an Add on another thread lands
    // either in the result or in the emptied list, never halfway.
    return std::move(list);
  }
};

// One download call as the update operations make it, recording the progress of its task.
struct DataCall {
  QByteArray data;
  foundation::Error error;
  std::vector<std::string> events;
  QUuid identifier;
};

// Runs one blocking download call on the calling thread and returns what came back along with the
// order in which it came. The handlers below write into locals by reference, which works because
// the call returns after the reply or the connection error. A quietLimit of 0 leaves the limit the
// link already has.
DataCall FetchData(const QString& path, std::chrono::milliseconds quietLimit = 0ms) {
  DataCall call;
  auto link = RVIsolatedService::service(RVIsolatedServiceKeyDownload);
  if (quietLimit > 0ms) link->setQuietLimit(quietLimit);
  call.identifier = QUuid::createUuid();
  // Asked for before the call starts, so the table already knows the identifier when the first
  // update arrives; updates for an unknown task are dropped.
  auto progress = link->progressForIdentifier(call.identifier);
  Events events;
  // The observer takes a raw pointer because a shared one, kept inside the progress it points to,
  // would make the object own itself. The local shared pointer keeps it alive during the call.
  progress->addObserver([&events, progress = progress.get()](foundation::Progress::Key key) {
    using Key = foundation::Progress::Key;
    if (key == Key::kTotalUnitCount) {
      events.Add("total " + std::to_string(progress->totalUnitCount()) +
                 (progress->isIndeterminate() ? " indeterminate" : ""));
    } else if (key == Key::kCompletedUnitCount) {
      events.Add("completed " + std::to_string(progress->completedUnitCount()) + " of " +
                 std::to_string(progress->totalUnitCount()));
    } else if (key == Key::kLocalizedDescription) {
      // Null and empty texts differ here: the fake service sends a null message to clear the old
      // one, and it is recorded as "(none)".
      QString text = progress->localizedDescription();
      events.Add("message " + (text.isNull() ? std::string("(none)") : text.toStdString()));
    } else if (key == Key::kLocalizedAdditionalDescription) {
      events.Add("detail " + progress->localizedAdditionalDescription().toStdString());
    }
  });
  RVURLRequest request{QUrl("https://updates.example.invalid" + path), RVURLRequestReloadIgnoringLocalCacheData};
  // This handler and the reply block below are the two ways the call can finish. Each leaves its
  // own event, so a test can tell a broken connection from an error that the service itself
  // answered with.
  link->syncWithErrorHandler<RVIsolatedDownloadProtocol>([&](const foundation::Error& error) {
        events.Add("connection error");
        call.error = error;
      })
      ->dataWithContentsOfRequest(request, call.identifier,
                                  [&](const QByteArray& data, const foundation::Error& error) {
                                    events.Add("reply");
                                    call.data = data;
                                    call.error = error;
                                  });
  // The service ended the task: its entry is gone from the table.
  if (!call.error) {
    // The optional lookup does not make a missing entry, whereas progressForIdentifier would. The
    // check is skipped after an error, because the crashing, silent and 404 paths never send the
    // end of the task.
    EXPECT_EQ(link->optionalProgressForIdentifier(call.identifier), nullptr);
  }
  call.events = events.Take();
  return call;
}

TEST_F(IsolatedServiceTest, ProgressArrivesInOrderAndBeforeTheReply) {
  DataCall call = FetchData("/progress");
  ASSERT_FALSE(call.error) << call.error.text().toStdString();
  // An event stands for a changed value, not for an update sent. The first update, 0 of -1,
  // changes just the total; 5 of 10 changes the total and then the completed count; 10 of 10
  // changes the completed count alone. The later 99 of 100 and the 1 of 2 for a random identifier
  // leave no trace.
  EXPECT_EQ(call.events, (std::vector<std::string>{"total -1 indeterminate", "total 10", "completed 5 of 10",
                                                   "message Fetching", "detail 5 of 10", "completed 10 of 10",
                                                   "message (none)", "reply"}))
      << "updates after the end, and for unknown tasks, change nothing";
  // The service prints the identifier it received, so this shows that it crossed the link
  // unchanged. The cache policy at the end of the body does the same for a field of the request.
  EXPECT_TRUE(call.data.contains(("id=" + call.identifier.toString(QUuid::WithoutBraces)).toUtf8()));
  EXPECT_TRUE(call.data.endsWith("cache=1"));
}

TEST_F(IsolatedServiceTest, EveryCallHasItsOwnConnectionTaskAndTable) {
  // Two calls at once on the shared queue, as two update operations make them.
  std::mutex mutex;
  // Filled in the order the calls finish, which may differ from the order they were started, so
  // the checks below compare the two calls with each other and not with an index.
  std::vector<DataCall> calls;
  for (int i = 0; i < 2; ++i) {
    Renova::sharedQueue()->start([&] {
      DataCall call = FetchData("/progress");
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    });
  }
  // The jobs refer to the mutex and the vector on this stack frame, and the checks below read the
  // vector without the lock, so the queue has to be idle first.
  ASSERT_TRUE(Renova::sharedQueue()->waitForDone(10000));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].identifier, calls[1].identifier);
  // The body has the form "pid=<pid> id=<identifier> cache=<policy>", so its first field names the
  // process that answered.
  auto pid_of = [](const QByteArray& data) { return data.split(' ').front(); };
  EXPECT_NE(pid_of(calls[0].data), pid_of(calls[1].data)) << "one service process per connection";
  for (const DataCall& call : calls) {
    EXPECT_FALSE(call.error);
    EXPECT_EQ(call.events.back(), "reply");
  }
  EXPECT_EQ(Renova::sharedQueue()->objectName(), "Renova");
  EXPECT_EQ(Renova::sharedQueue()->threadPriority(), QThread::LowPriority);
}

// Both failures reach the connection error handler but with different codes. On "/crash" the
// process exits while the call waits. On "/silent" it stays alive and holds on to the reply block,
// so nothing but the quiet limit of 300 ms ends the call.
TEST_F(IsolatedServiceTest, ACrashedServiceInterruptsAndASilentOneTimesOut) {
  struct Case {
    const char* path;
    qint64 code;
    std::chrono::milliseconds quietLimit;  // 0: the service's own
  };
  // The crashing service keeps its long limit: on a busy machine its start alone may take
  // longer than the silent one is given.
  for (const Case& c : {Case{"/crash", ipc::kConnectionInterrupted, 0ms},
                        Case{"/silent", ipc::kConnectionTimedOut, 300ms}}) {
    DataCall call = FetchData(c.path, c.quietLimit);
    EXPECT_EQ(call.error.domain(), ipc::kConnectionErrorDomain) << c.path;
    EXPECT_EQ(call.error.code(), c.code) << c.path;
    EXPECT_EQ(call.events, std::vector<std::string>{"connection error"}) << c.path << ": the reply block never ran";
  }
}

// An error the service answers with travels through the reply block, so the body "missing" arrives
// beside the code 404. The fake service reports no progress on this path, which leaves "reply" as
// the one event.
TEST_F(IsolatedServiceTest, AnErrorReplyKeepsItsBody) {
  DataCall call = FetchData("/status404");
  EXPECT_EQ(call.error.domain(), "RVIsolatedDownload");
  EXPECT_EQ(call.error.code(), 404);
  EXPECT_EQ(call.data, "missing");
  EXPECT_EQ(call.events, std::vector<std::string>{"reply"});
}

TEST_F(IsolatedServiceTest, EachProtocolRoundTrips) {
  // Makes an error handler that stores into the given variable, which must outlive the call. Every
  // call of this test shares connection_error, so one check at the end covers them all.
  auto record = [](foundation::Error* into) { return [into](const foundation::Error& error) { *into = error; }; };
  foundation::Error connection_error;

  auto download = RVIsolatedService::service(RVIsolatedServiceKeyDownload);
  QUuid task = QUuid::createUuid();
  // The operation's progress is current while the task's progress is made: it becomes the
  // step's child, and asking again neither makes another nor attaches anything more.
  auto operation = foundation::Progress::Discrete(100);
  // Sets aside 90 of the operation's 100 units for the child progress made before resignCurrent.
  operation->becomeCurrentWithPendingUnitCount(90);
  auto progress = download->progressForIdentifier(task);
  EXPECT_EQ(download->progressForIdentifier(task), progress) << "one progress object per task";
  operation->resignCurrent();
  // A task's progress starts with a total of 1, before the service has reported any.
  EXPECT_EQ(progress->totalUnitCount(), 1);
  QByteArray content;
  QString name;
  download->syncWithErrorHandler<RVIsolatedDownloadProtocol>(record(&connection_error))
      ->fileWithContentsOfRequest({QUrl("https://updates.example.invalid/Ostrel-2.0.pkg")}, task,
                                  [&](process::UniqueFd file, const QString& file_name, const foundation::Error&) {
                                    char buffer[256];
                                    // The descriptor belongs to this block and closes with it, so
                                    // the content has to be read here. A missing file gives -1 and
                                    // leaves the content empty, which the check below reports.
                                    ssize_t n = file ? ::read(file.get(), buffer, sizeof buffer) : -1;
                                    if (n > 0) content = QByteArray(buffer, n);
                                    name = file_name;
                                  });
  EXPECT_EQ(content, "file:https://updates.example.invalid/Ostrel-2.0.pkg") << "the file came as a descriptor";
  EXPECT_EQ(name, "Ostrel.pkg");
  EXPECT_TRUE(progress->isFinished());
  // The service reports 4 of 4, so the child is complete and its whole share of 90 units counts,
  // leaving the operation at 90 of 100.
  EXPECT_EQ(operation->completedUnitCount(), 90) << "the finished transfer completed its step";

  QList<RVFeedEntry> entries;
  foundation::Error reply_error;
  auto parse = RVIsolatedService::service(RVIsolatedServiceKeyParse);
  // The newline at the end of the feed yields an empty last line, which the fake service skips, so
  // two entries come back.
  parse->syncWithErrorHandler<RVIsolatedParseProtocol>(record(&connection_error))
      ->parseData("https://u.invalid/a.pkg 2.0 12.0\nhttps://u.invalid/b.pkg 2.1 13.0\n",
                  [&](const QList<RVFeedEntry>& list, const foundation::Error& error) {
                    entries = list;
                    reply_error = error;
                  });
  // Stops the test on a wrong size, because entries[1] is read next.
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[1].value(RVFeedEntryKeyURL), "https://u.invalid/b.pkg");
  EXPECT_EQ(entries[1].value(RVFeedEntryKeyRevision), "2.1");
  EXPECT_EQ(entries[1].value(RVFeedEntryKeyMinimumSystemVersion), "13.0");
  // The line "bad" has one field instead of three, so the service answers with error 79 and no
  // entries. The two entries of the previous call are still in the list, so finding it empty shows
  // that this reply ran.
  parse->syncWithErrorHandler<RVIsolatedParseProtocol>(record(&connection_error))
      ->parseData("bad", [&](const QList<RVFeedEntry>& list, const foundation::Error& error) {
        entries = list;
        reply_error = error;
      });
  EXPECT_TRUE(entries.isEmpty());
  EXPECT_EQ(reply_error.code(), 79);

  QString originator;
  auto verify = RVIsolatedService::service(RVIsolatedServiceKeyVerify);
  verify->syncWithErrorHandler<RVIsolatedVerifyProtocol>(record(&connection_error))
      ->verifyPackageAtURL(QUrl::fromLocalFile("/var/cache/Ostrel-2.0.pkg"),
                           [&](const QString& text, const foundation::Error&) { originator = text; });
  EXPECT_EQ(originator, "Signer of Ostrel-2.0.pkg");

  auto install = RVIsolatedService::service(RVIsolatedServiceKeyInstall);
  QUuid install_task = QUuid::createUuid();
  auto install_progress = install->progressForIdentifier(install_task);
  std::vector<std::string> descriptions;
  install_progress->addObserver([&](foundation::Progress::Key key) {
    if (key == foundation::Progress::Key::kLocalizedAdditionalDescription) {
      descriptions.push_back(install_progress->localizedAdditionalDescription().toStdString());
    }
  });
  // Starts from a set error, so that a reply block that never ran cannot pass for a success. The
  // same is done before the second call on this proxy.
  reply_error = foundation::Error("unset", 1, "");
  auto installer = install->syncWithErrorHandler<RVIsolatedInstallProtocol>(record(&connection_error));
  installer->requestAuthorityWithIdentifier(QUuid::createUuid(), [&](const foundation::Error& error) { reply_error = error; });
  EXPECT_FALSE(reply_error);
  reply_error = foundation::Error("unset", 1, "");
  installer->installWithFile("package", install_task, QString(), [&](const foundation::Error& error) { reply_error = error; });
  EXPECT_FALSE(reply_error);
  EXPECT_EQ(descriptions, std::vector<std::string>{"Writing files"});
  EXPECT_EQ(install_progress->localizedDescription(), "Installing package");
  EXPECT_EQ(install_progress->completedUnitCount(), 100);

  EXPECT_FALSE(connection_error) << connection_error.text().toStdString();
}

// The reply comes after the call has returned and on another thread, so the result is passed under
// a mutex and the test has to wait for it.
TEST_F(IsolatedServiceTest, AnAsynchronousProxyAnswersOnTheConnectionsQueue) {
  auto link = RVIsolatedService::service(RVIsolatedServiceKeyVerify);
  std::mutex mutex;
  std::optional<std::thread::id> answered_on;
  link->asyncWithErrorHandler<RVIsolatedVerifyProtocol>({})->verifyPackageAtURL(
      QUrl::fromLocalFile("/tmp/x.pkg"), [&](const QString&, const foundation::Error&) {
        std::lock_guard lock(mutex);
        answered_on = std::this_thread::get_id();
      });
  // Polls every 2 ms for up to 5 s, so a lost reply fails the assertion below instead of hanging
  // the test.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto answered = [&] {
    std::lock_guard lock(mutex);
    return answered_on.has_value();
  };
  while (!answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(answered_on);
  EXPECT_NE(*answered_on, std::this_thread::get_id());
}

// Making a link for an unknown key does not fail by itself. The error appears at the first call,
// through the connection error handler, and the reply block does not run.
TEST_F(IsolatedServiceTest, AKeyTheInformationListLacksGivesAnInvalidConnection) {
  auto link = RVIsolatedService::service("RVIsolatedNothing");
  foundation::Error error;
  bool replied = false;
  link->syncWithErrorHandler<RVIsolatedParseProtocol>([&](const foundation::Error& e) { error = e; })
      ->parseData("x", [&](const QList<RVFeedEntry>&, const foundation::Error&) { replied = true; });
  EXPECT_FALSE(replied);
  EXPECT_EQ(error.code(), ipc::kConnectionInvalid);
}

TEST_F(IsolatedServiceTest, AServiceProgramStartedByHandRefusesToRun) {
  // Without the connection on descriptor 3 there is nobody to serve.
  process::Options options;
  options.path = qgetenv("OSTREL_BUILD_DIR").toStdString() +
                 "/tests/renova-services/vesk.ostrel.update.download/renova-fake-service";
  options.stdio = {process::Stdio::kNull, process::Stdio::kNull, process::Stdio::kNull};
  auto child = process::Child::Start(options);
  // Tells a program that could not be started apart from one that started and refused, which the
  // exit status 1 below stands for.
  ASSERT_TRUE(child);
  process::Termination end = child->Wait();
  EXPECT_EQ(end.reason, process::Termination::Reason::kExit);
  EXPECT_EQ(end.status, 1);
}

}  // namespace
