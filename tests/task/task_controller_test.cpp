// VeskTaskController, VeskTask and the delegate against the real test task service.
#include "VeskTask/VeskTaskController.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "busy_cpus.hpp"
#include "foundation/localized_string.hpp"
#include "ipc/error.hpp"
#include "task_support.hpp"

namespace {

const QString kService = QStringLiteral("vesk.test.task");
// The program that launchWithArguments starts. It performs its arguments as a script from left to
// right: {"out", "one\\n", "exit", "4"} writes one line and ends with status 4.
const QString kHelper = QStringLiteral("vesk-task-helper");

// A task with a delegate that records its events. The test shares ownership of both, so the events
// can still be read after the controller has dropped the task.
struct TaskRun {
  std::shared_ptr<VeskTask> task = std::make_shared<VeskTask>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  TaskRun() { task->setDelegate(delegate); }
};

// Returns the number the child printed after "pid: ", or 0 while that text has not arrived, so
// waits can poll it. For "pid: 412\n" the newline is at 8, and 8 - 0 - 5 leaves the three digits.
qint64 PidFrom(const RecordingDelegate& delegate) {
  QByteArray output = delegate.Output();
  qsizetype at = output.indexOf("pid: ");
  if (at < 0) return 0;
  return output.mid(at + 5, output.indexOf('\n', at) - at - 5).toLongLong();
}

TEST(VeskTaskController, HandsLinesAndTerminationToTheDelegateAndDropsTheEndedTask) {
  VeskTaskController controller(kService, kHelper);
  std::atomic<int> changes = 0;
  QObject::connect(&controller, &VeskTaskController::tasksChanged, [&] { ++changes; });
  TaskRun run;
  foundation::Error error;
  // The script cuts its output into pieces that do not match its lines. They are joined up to each
  // newline: "one\n", then "\n", then "tw" and "o" as "two", which has no newline and is handed on
  // when the output ends.
  ASSERT_TRUE(controller.launchWithArguments(
      {"out", "one\\n", "sleep", "10", "out", "\\n", "out", "tw", "sleep", "10", "out", "o", "err", "e\\n", "exit", "4"},
      run.task, &error))
      << error.text().toStdString();
  EXPECT_EQ(controller.tasks().size(), 1);
  ASSERT_TRUE(WaitFor([&] { return run.delegate->Has("terminated") && run.delegate->Of("out").size() == 3; }));
  EXPECT_EQ(run.delegate->Output(), "one\n\ntwo");
  ASSERT_EQ(run.delegate->Of("out").size(), 3u);
  EXPECT_EQ(run.delegate->Of("out")[1].line, "\n") << "a line of only a newline is handed on";
  EXPECT_FALSE(run.delegate->Of("out")[0].on_main_thread) << "lines come on the reader's thread";
  // Standard error is awaited on its own, because the first wait covers only the three output
  // lines and the end.
  ASSERT_TRUE(WaitFor([&] { return run.delegate->Has("err"); }));
  EXPECT_EQ(run.delegate->Of("err")[0].line, "e\n");
  auto terminated = run.delegate->Of("terminated");
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_EQ(terminated[0].status, 4);
  EXPECT_FALSE(terminated[0].on_main_thread) << "termination comes on the connection's queue";
  EXPECT_TRUE(WaitFor([&] { return controller.tasks().isEmpty(); }));
  // The change signal may still be on its way when the list is already empty.
  EXPECT_TRUE(WaitFor([&] { return changes >= 2; }));
  EXPECT_EQ(changes, 2) << "one change at launch, one at termination";
  EXPECT_EQ(run.task->processIdentifier(), 0);
  EXPECT_EQ(run.task->terminationStatus(), 4);
  // A condition that is never met turns WaitFor into a 50 ms pause during which events are still
  // handled, so a late error report would be recorded before the check.
  WaitFor([] { return false; }, 50);
  EXPECT_FALSE(run.delegate->Has("error")) << "an exit with any status is no error";
}

// Programs that print one line and end at once, on a crowded two-core machine: however soon
// each has ended, its line reaches the delegate, its end is reported, and no error is.
// The service's main thread, which starts each child and then looks after it, is made the
// one crowded out most (its children run at the usual priority), so that many children
// have ended before the service gets to look.
TEST(VeskTaskController, EveryLineOfProgramsThatEndAtOnceArrivesOnACrowdedMachine) {
  // Has to exist before the first launch: a new process inherits its parent's CPU set, and that is
  // how the service and its children come to share the two crowded CPUs.
  BusyCpus busy;
  VeskTaskController controller(kService, kHelper);
  TaskRun first;
  // An empty script exits at once with status 0. This run only brings the service up, so that its
  // process can be slowed down before the runs that count.
  ASSERT_TRUE(controller.launchWithArguments({}, first.task));
  ASSERT_TRUE(WaitFor([&] { return first.delegate->Has("terminated") || first.delegate->Has("error"); }, 20000));
  // The service now runs and has made the thread that starts its children; only the main
  // thread's priority drops.
  auto service = controller.tasksConnection()->peerCredentials();
  ASSERT_TRUE(service);
  // On Linux this call changes the single thread whose id is given, and the process id is also the
  // main thread's id. The nice value 10 gives that thread a smaller share of the CPU.
  ASSERT_EQ(::setpriority(PRIO_PROCESS, service->pid, 10), 0) << std::strerror(errno);

  constexpr int kRuns = 200;
  constexpr int kTogether = 10;
  std::vector<TaskRun> runs(kRuns);
  // Lost and late lines are counted in the loop and judged after it, so a failure reports figures
  // for the whole set of runs and not just the first bad one.
  int lost = 0;
  int late = 0;
  std::vector<std::string> errors;
  // Ten tasks are launched before the first of them is awaited, so children can end while others
  // are still being started; 200 runs make 20 such groups.
  for (int group = 0; group < kRuns; group += kTogether) {
    for (int i = group; i < group + kTogether; ++i) {
      ASSERT_TRUE(controller.launchWithArguments({"out", QStringLiteral("line %1\\n").arg(i)}, runs[i].task));
    }
    for (int i = group; i < group + kTogether; ++i) {
      RecordingDelegate& delegate = *runs[i].delegate;
      // A run is settled by an error, or by its end together with some output. Waiting for the end
      // alone could stop before a line that follows it is recorded, and `late` would miss the
      // case.
      WaitFor([&] { return delegate.Has("error") || (delegate.Has("terminated") && !delegate.Output().isEmpty()); },
              20000);
      // The end is told after the program's last line, so what it said last is never
      // overwritten by a line that arrives after its end.
      const auto events = delegate.events();
      // Looks at the last recorded event only, so a run counts as late when anything, a line or an
      // error, was recorded after its termination.
      if (!events.empty() && events.back().kind != "terminated") ++late;
      if (delegate.Output() != QByteArray("line ") + QByteArray::number(i) + "\n") ++lost;
      for (const auto& error : delegate.Of("error")) errors.push_back(error.error.text().toStdString());
    }
  }
  EXPECT_EQ(lost, 0) << "of " << kRuns << " runs";
  EXPECT_EQ(late, 0) << "runs whose line came after their end, of " << kRuns;
  // The streamed message is evaluated only if the expectation fails, so front() is not reached
  // with an empty vector.
  EXPECT_TRUE(errors.empty()) << errors.size() << " errors, the first: " << errors.front();
  for (int i = 0; i < kRuns; ++i) {
    auto terminated = runs[i].delegate->Of("terminated");
    ASSERT_EQ(terminated.size(), 1u) << "run " << i;
    EXPECT_EQ(terminated[0].status, 0) << "run " << i;
  }
  EXPECT_TRUE(WaitFor([&] { return controller.tasks().isEmpty(); }, 20000));
}

// A reader that gets to the program's last line only well after the program has ended (a
// crowded machine keeps its thread waiting; here the delegate takes its time): the end is
// still told after the line, since nobody else can write to the pipe any more.
TEST(VeskTaskController, TheEndWaitsForALastLineThatIsReadLate) {
  // Sleeps on the thread that delivers the line and records it only afterwards. The program is
  // long gone by then, so an end reported without waiting for the reader would be recorded first.
  class SlowDelegate : public RecordingDelegate {
   public:
    void taskDidReceiveStandardOut(VeskTask* task, const QByteArray& line) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      RecordingDelegate::taskDidReceiveStandardOut(task, line);
    }
  };
  VeskTaskController controller(kService, kHelper);
  auto task = std::make_shared<VeskTask>();
  auto delegate = std::make_shared<SlowDelegate>();
  task->setDelegate(delegate);
  ASSERT_TRUE(controller.launchWithArguments({"out", "last\\n"}, task));
  ASSERT_TRUE(WaitFor([&] { return delegate->Has("terminated"); }, 20000));
  const auto events = delegate->events();
  // The wait above asks only for the end, so finding both events here shows that the line was
  // recorded before it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "out");
  EXPECT_EQ(events[0].line, "last\n");
  EXPECT_EQ(events[1].kind, "terminated");
}

TEST(VeskTaskController, LaunchingAListedTaskAgainFailsWithCode500AndSendsNothing) {
  VeskTaskController controller(kService, kHelper);
  TaskRun run;
  // The 100 ms sleep keeps the first child running, so the second launch meets a task that is
  // still listed.
  ASSERT_TRUE(controller.launchWithArguments({"pid", "sleep", "100"}, run.task));
  foundation::Error error;
  // The refusal comes back at once through the return value and `error`, not through the delegate.
  EXPECT_FALSE(controller.launchWithArguments({"pid"}, run.task, &error));
  EXPECT_EQ(error.domain(), "VeskTaskController");
  EXPECT_EQ(error.code(), 500);
  EXPECT_EQ(error.localizedDescription(), foundation::LocalizedString("service.error.duplicate"));
  ASSERT_TRUE(WaitFor([&] { return run.delegate->Has("terminated") && PidFrom(*run.delegate) != 0; }));
  WaitFor([] { return false; }, 50);
  EXPECT_EQ(run.delegate->Output().count("pid:"), 1) << "the service ran one child";
}

TEST(VeskTaskController, AChildKilledByASignalReportsTheSignalOnTheMainThreadThenTerminates) {
  VeskTaskController controller(kService, kHelper);
  TaskRun run;
  ASSERT_TRUE(controller.launchWithArguments({"kill", "9"}, run.task));
  ASSERT_TRUE(WaitFor([&] { return run.delegate->Has("error") && run.delegate->Has("terminated"); }));
  auto error = run.delegate->Of("error")[0];
  EXPECT_TRUE(error.on_main_thread);
  EXPECT_EQ(error.error.domain(), "VeskTaskController");
  EXPECT_EQ(error.error.code(), 9);
  EXPECT_EQ(error.error.localizedDescription(), foundation::LocalizedString("service.error.service"));
  // The signal number stands at both levels: the controller's error wraps the one from the
  // service, and the domains tell them apart.
  EXPECT_EQ(error.error.underlyingError().domain(), "VeskTaskService");
  EXPECT_EQ(error.error.underlyingError().code(), 9);
  // The status of a killed child is its signal number, so 9 alone could also be an ordinary exit
  // status; the accompanying error marks the difference.
  EXPECT_EQ(run.delegate->Of("terminated")[0].status, 9);
}

TEST(VeskTaskController, TerminatedTaskEndsWithSignal15AndItsErrorIsDropped) {
  VeskTaskController controller(kService, kHelper);
  TaskRun run;
  ASSERT_TRUE(controller.launchWithArguments({"out", "up\\n", "wait"}, run.task));
  // A line from the child shows that it is running, so the request to terminate does not meet a
  // program that is still being started.
  ASSERT_TRUE(WaitFor([&] { return run.delegate->Has("out"); }));
  EXPECT_GT(run.task->processIdentifier(), 0);
  controller.terminateTask(run.task);
  // The mark is in place when terminateTask returns, while the end itself is reported later.
  EXPECT_TRUE(run.task->terminationPending());
  ASSERT_TRUE(WaitFor([&] { return run.delegate->Has("terminated"); }));
  EXPECT_EQ(run.delegate->Of("terminated")[0].status, 15);
  WaitFor([] { return false; }, 50);
  // Unlike the child that killed itself with signal 9, this one ends by a signal that was asked
  // for, so its end is not passed on as an error.
  EXPECT_FALSE(run.delegate->Has("error"));
  EXPECT_TRUE(controller.tasks().isEmpty());
}

TEST(VeskTaskController, AFailedLaunchReportsTheCauseAndFreesTheIdentifier) {
  VeskTaskController controller(kService, QStringLiteral("no-such-program"));
  TaskRun run;
  // The launch is accepted although the program does not exist; the failure is found later and
  // arrives through the delegate.
  ASSERT_TRUE(controller.launchWithArguments({}, run.task));
  ASSERT_TRUE(WaitFor([&] { return run.delegate->Has("error"); }));
  foundation::Error error = run.delegate->Of("error")[0].error;
  EXPECT_EQ(error.code(), ENOENT);
  EXPECT_EQ(error.underlyingError().domain(), "VeskTaskService");
  // ENOENT is carried through the chain: the controller's error wraps the service's, and that one
  // wraps the cause.
  EXPECT_EQ(error.underlyingError().underlyingError().code(), ENOENT);
  // The task must have left the list before it is launched again, or the launch would be refused
  // as a duplicate.
  EXPECT_TRUE(WaitFor([&] { return controller.tasks().isEmpty(); }));
  EXPECT_TRUE(controller.launchExecutable(kHelper, {"out", "again\\n"}, run.task)) << "the identifier is free again";
  EXPECT_TRUE(WaitFor([&] { return run.delegate->Output() == "again\n"; }));
}

TEST(VeskTaskController, ClosingAControllerEndsItsChildrenAndNoOthers) {
  auto mine = std::make_unique<VeskTaskController>(kService, kHelper);
  VeskTaskController other(kService, kHelper);
  TaskRun run_mine, run_other;
  ASSERT_TRUE(mine->launchWithArguments({"pid", "wait"}, run_mine.task));
  // Both controllers use the same service name, so the children have to be told apart by the
  // controller that launched them.
  ASSERT_TRUE(other.launchWithArguments({"pid", "wait"}, run_other.task));
  ASSERT_TRUE(WaitFor([&] { return PidFrom(*run_mine.delegate) && PidFrom(*run_other.delegate); }));
  qint64 my_pid = PidFrom(*run_mine.delegate);
  qint64 their_pid = PidFrom(*run_other.delegate);
  // Destroying the controller is the only thing that ends its child, whose script waits for a
  // signal.
  mine.reset();
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(my_pid); }));
  EXPECT_TRUE(ProcessAlive(their_pid));
  other.terminateTask(run_other.task);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(their_pid); }));
}

TEST(VeskTaskController, AServiceCrashReachesTheDelegateAndTheNextLaunchRunsInANewService) {
  VeskTaskController controller(kService, kHelper);
  TaskRun run;
  ASSERT_TRUE(controller.launchWithArguments({"pid", "wait"}, run.task));
  ASSERT_TRUE(WaitFor([&] { return PidFrom(*run.delegate) != 0; }));
  qint64 child = PidFrom(*run.delegate);
  // Read before the kill, both to aim the signal and to compare it with the process id of the
  // service that replaces this one.
  auto service = controller.tasksConnection()->peerCredentials();
  ASSERT_TRUE(service);
  ASSERT_EQ(::kill(service->pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return run.delegate->Has("error"); }));
  foundation::Error error = run.delegate->Of("error")[0].error;
  EXPECT_EQ(error.code(), ipc::kConnectionInterrupted);
  EXPECT_EQ(error.underlyingError().domain(), ipc::kConnectionErrorDomain);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(child); }));

  TaskRun next;
  ASSERT_TRUE(controller.launchWithArguments({"out", "fresh\\n"}, next.task));
  // Lines and the termination report are not ordered with respect to each other.
  ASSERT_TRUE(WaitFor([&] { return next.delegate->Has("terminated") && !next.delegate->Output().isEmpty(); }));
  EXPECT_EQ(next.delegate->Output(), "fresh\n");
  EXPECT_NE(controller.tasksConnection()->peerCredentials()->pid, service->pid);
}

TEST(VeskTaskController, TasksOfAServiceThatDiedTerminateAndLeaveTheList) {
  VeskTaskController controller(kService, kHelper);
  TaskRun first, second;
  ASSERT_TRUE(controller.launchWithArguments({"pid", "wait"}, first.task));
  ASSERT_TRUE(controller.launchWithArguments({"pid", "wait"}, second.task));
  // The printed pid and the task's own identifier are set separately, so both are awaited. Only
  // then does the later check that the identifier went back to 0 prove a change.
  ASSERT_TRUE(WaitFor([&] {
    return PidFrom(*first.delegate) != 0 && PidFrom(*second.delegate) != 0 && first.task->processIdentifier() != 0 &&
           second.task->processIdentifier() != 0;
  }));
  auto service = controller.tasksConnection()->peerCredentials();
  ASSERT_TRUE(service);
  ASSERT_EQ(::kill(service->pid, SIGKILL), 0);

  for (TaskRun* run : {&first, &second}) {
    // The end and the error are awaited together, which leaves their order open.
    ASSERT_TRUE(WaitFor([&] { return run->delegate->Has("terminated") && run->delegate->Has("error"); }));
    auto terminated = run->delegate->Of("terminated");
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_EQ(terminated[0].status, SIGKILL) << "the children die with their service";
    EXPECT_EQ(run->delegate->Of("error")[0].error.code(), ipc::kConnectionInterrupted);
    EXPECT_EQ(run->task->processIdentifier(), 0);
    EXPECT_EQ(run->task->terminationStatus(), SIGKILL);
  }
  // There is no wait here: once both delegates have heard of the end, the list must already be
  // empty.
  EXPECT_TRUE(controller.tasks().isEmpty());

  // A task launched afterwards runs in a new service and is not taken for one of the dead.
  TaskRun next;
  ASSERT_TRUE(controller.launchWithArguments({"pid", "wait"}, next.task));
  ASSERT_TRUE(WaitFor([&] { return PidFrom(*next.delegate) != 0; }));
  EXPECT_EQ(controller.tasks().size(), 1);
  EXPECT_FALSE(next.delegate->Has("terminated"));
  // The child's script waits for a signal, so the task has to be terminated for the list to become
  // empty.
  controller.terminateTask(next.task);
  EXPECT_TRUE(WaitFor([&] { return controller.tasks().isEmpty(); }));
}

TEST(VeskTaskController, ReportsForUnknownTasksChangeNothing) {
  VeskTaskController controller(kService, kHelper);
  std::atomic<int> changes = 0;
  QObject::connect(&controller, &VeskTaskController::tasksChanged, [&] { ++changes; });
  // Newly made identifiers match no listed task, so each of the three calls has to return without
  // a change signal.
  controller.taskWithIdentifierDidTerminateProcess(QUuid::createUuid(), 1, 0);
  controller.taskWithIdentifierDidEncounterError(QUuid::createUuid(), foundation::Error("x", 1, "y"));
  controller.removeTaskWithIdentifier(QUuid::createUuid());
  // Gives signals that are still queued 20 ms to arrive before the count is compared with zero.
  WaitFor([] { return false; }, 20);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(controller.tasks().isEmpty());
}

TEST(VeskTask, WithoutDelegateLogsErrorsAndIgnoresLines) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Keeps the real standard error so that it can be put back after the two calls. In between,
  // descriptor 2 leads into the pipe, whose buffer holds the output until it is read.
  int saved = ::dup(2);
  ::dup2(ends[1], 2);
  auto task = std::make_shared<VeskTask>();
  task->didReceiveStandardOut("ignored\n");
  task->didEncounterError(foundation::Error("Domain", 7, "broken"));
  ::dup2(saved, 2);
  ::close(saved);
  ::close(ends[1]);
  char buffer[512] = {};
  // The write ends are closed by now, so if nothing was logged this returns 0 instead of blocking,
  // and the next assertion fails.
  ssize_t got = ::read(ends[0], buffer, sizeof buffer - 1);
  ::close(ends[0]);
  ASSERT_GT(got, 0);
  std::string line(buffer, std::size_t(got));
  EXPECT_NE(line.find("[ERROR] vesk.framework.task: Domain 7: broken"), std::string::npos) << line;
  EXPECT_EQ(line.find("ignored"), std::string::npos);
}

}  // namespace
