// The network controller running a stand-in client through the real task runner: what the
// lines change, when runs start, and how a run ends.
#include "VeskOstrel/VeskOstrelNetworkController.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <QSignalSpy>

#include "foundation/localized_string.hpp"
#include "ostrel_support.hpp"

namespace {

// The limit for conditions that must come true. A run deadline or an expiry under test has to fall
// well within it.
constexpr int kDeadline = 10000;

// Seconds from now to `date`.
double SecondsAhead(const QDateTime& date) { return QDateTime::currentDateTimeUtc().msecsTo(date) / 1000.0; }

bool RunEnded(const VeskOstrelNetworkController& network, const StandInScript& script, int runs) {
  return script.Runs() == runs && network.canRefresh();
}

TEST(VeskOstrelNetworkController, ARunAppliesItsLinesInOrderAndEndsIdle) {
  StandInScript script(QStringLiteral(
      "[STATUS] Verifying remote access\n"
      "[IP]IPv4|192.168.77.10|Private address and not publicly accessible.|0|private\n"
      "[IP]IPv6|FD12::1|Unique Local Address (ULA) and not publicly accessible.|0|private\n"
      "[IP]IPv4|11.22.33.1|Unverified potentially accessible address.|0|unverified\n"
      "[IP]IPv6|fd12::1|Verified public address.|1|verified\n"
      "[IP]IPv4|1.2.3.4|four fields|1\n"
      "[VERIFY] 11.22.33.1:5000\n"
      "[DOMAIN] first.ostrel.test\n"
      "[DOMAIN] bad host!\n"
      "[EXPIRES]{now+86400}\n"
      "[VERIFIED] 11.22.33.1:5000\n"
      "[STATUS]\n"
      "[MSG] Welcome <b>back</b>\n"));
  VeskOstrelNetworkController network;
  // Created before refresh(), which changes canRefresh before it returns; a later spy would miss
  // the first signal.
  QSignalSpy can_refresh(&network, &VeskOstrelNetworkController::canRefreshChanged);
  EXPECT_TRUE(network.canRefresh());
  EXPECT_FALSE(network.refreshed().isValid());
  // The expiry goes through three forms here: 1970 before the first run, an invalid date during
  // the run, and the client's date after it.
  EXPECT_EQ(network.ostrelExpires(), QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
  EXPECT_FALSE(network.expiryRefreshDate().isValid()) << "the 1970 date schedules nothing";

  network.refresh();
  EXPECT_FALSE(network.canRefresh());
  EXPECT_FALSE(network.ostrelExpires().isValid()) << "no expiry while a refresh runs";
  EXPECT_LE(std::abs(SecondsAhead(network.refreshed())), 5);
  // [MSG] is the last line of the script and lines are applied in order, so once the message is
  // there the earlier lines have taken effect.
  ASSERT_TRUE(WaitFor([&] { return RunEnded(network, script, 1) && !network.ostrelMessage().isNull(); }, kDeadline));
  ASSERT_TRUE(WaitFor([&] { return can_refresh.size() == 2; }, kDeadline));
  EXPECT_EQ(can_refresh[0][0].toBool(), false);
  EXPECT_EQ(can_refresh[1][0].toBool(), true);

  EXPECT_EQ(script.Arguments(), QStringList{"-customer " + script.path()});
  QList<VeskOstrelNetworkInterface> interfaces = network.interfaces();
  // Five [IP] lines leave three entries: the one with four fields is ignored, and "fd12::1"
  // replaces "FD12::1" in its place because letter case does not count.
  ASSERT_EQ(interfaces.size(), 3);
  EXPECT_EQ(interfaces[0].address(), "192.168.77.10");
  EXPECT_EQ(interfaces[1].address(), "fd12::1") << "the later line, at the place of the first";
  EXPECT_TRUE(interfaces[1].verified());
  EXPECT_EQ(interfaces[1].state(), VeskOstrelNetworkInterface::Status::Available);
  EXPECT_EQ(interfaces[2].address(), "11.22.33.1");
  EXPECT_EQ(network.ostrelMessage(), "Welcome <b>back</b>");
  EXPECT_EQ(network.ostrelDomain(), "first.ostrel.test") << "a domain that is no host name is dropped";
  EXPECT_TRUE(network.status().isEmpty());
  EXPECT_NEAR(SecondsAhead(network.ostrelExpires()), 86400, 10);
  EXPECT_NEAR(SecondsAhead(network.expiryRefreshDate()), 86400, 10);
}

TEST(VeskOstrelNetworkController, ARefreshWhileARunIsListedDoesNothing) {
  StandInScript script(QStringLiteral("[STATUS] first\n[DOMAIN] one.ostrel.test\n@wait\n---\n[STATUS] second\n"));
  VeskOstrelNetworkController network;
  network.refresh();
  ASSERT_TRUE(WaitFor([&] { return network.ostrelDomain() == "one.ostrel.test"; }, kDeadline));
  const QDateTime started = network.refreshed();
  network.refresh();
  // A condition that stays false makes this a pause in which a second run, if one had been
  // started, could show itself.
  WaitFor([] { return false; }, 200);
  EXPECT_EQ(script.Runs(), 1);
  EXPECT_EQ(network.refreshed(), started);
  EXPECT_EQ(network.status(), "first") << "nothing was cleared";
  EXPECT_EQ(network.ostrelDomain(), "one.ostrel.test");

  auto tasks = network.clientController()->tasks();
  ASSERT_EQ(tasks.size(), 1);
  // The first section ends in @wait, so the run stays listed until its task is terminated.
  network.clientController()->terminateTask(tasks[0]);
  ASSERT_TRUE(WaitFor([&] { return network.canRefresh(); }, kDeadline));
  network.refresh();
  // Checked before any output of the new run can arrive, so it is refresh() itself that clears the
  // domain. The second section names none, so it stays empty.
  EXPECT_TRUE(network.ostrelDomain().isEmpty()) << "a new run clears the domain";
  ASSERT_TRUE(WaitFor([&] { return RunEnded(network, script, 2) && network.status() == "second"; }, kDeadline));
  EXPECT_TRUE(network.ostrelDomain().isEmpty());
}

TEST(VeskOstrelNetworkController, AnExpiryTwoSecondsAheadLeadsToExactlyOneFurtherRun) {
  StandInScript script(QStringLiteral(
      "[DOMAIN] soon.ostrel.test\n[EXPIRES]{now+2}\n---\n[DOMAIN] later.ostrel.test\n[EXPIRES]{now+2592000}\n"));
  VeskOstrelNetworkController network;
  // With the floor of a minute that applies otherwise, an expiry two seconds ahead would be put
  // off beyond kDeadline.
  network.setExpiryFloor(std::chrono::seconds(1));
  network.refresh();
  ASSERT_TRUE(WaitFor([&] { return network.ostrelDomain() == "soon.ostrel.test" && network.expiryRefreshDate().isValid(); },
                      kDeadline));
  // Armed for the expiry itself (two seconds from when the client said it), never later.
  EXPECT_LE(SecondsAhead(network.expiryRefreshDate()), 3);
  ASSERT_TRUE(WaitFor([&] { return RunEnded(network, script, 2) && network.ostrelDomain() == "later.ostrel.test"; },
                      kDeadline));
  // Thirty days lie beyond what one QTimer interval can hold: the refresh must stay armed.
  ASSERT_TRUE(WaitFor([&] { return network.expiryRefreshDate().isValid(); }, kDeadline));
  // 2,592,000 seconds are 2,592,000,000 ms, more than the 2,147,483,647 a 32-bit int holds. The
  // pause and the second look below would catch a timer that fired early because of this.
  EXPECT_NEAR(SecondsAhead(network.expiryRefreshDate()), 2592000, 10);
  WaitFor([] { return false; }, 300);
  EXPECT_EQ(script.Runs(), 2);
  EXPECT_NEAR(SecondsAhead(network.expiryRefreshDate()), 2592000, 10);
}

TEST(VeskOstrelNetworkController, OnlyFutureExpiriesScheduleAndNearOnesWaitAMinuteLongerAfterFailures) {
  // Past, zero and unreadable expiries schedule nothing and show no date; a near one waits
  // the floor; one far enough ahead is kept. Every run here gets a host name but the
  // eighth, which has none: the ninth's near expiry then waits twice the floor.
  const struct {
    const char* value;
    double ahead;  // 0: no expiry at all
  } cases[] = {{"nan", 0},          {"-5", 0},          {"0", 0},         {"1", 0},        {"soon", 0},
               {"{now+-30}", 0},   {"{now+10}", 60},   {"{now+120}", 120}, {"{now+10}", 120}};
  QStringList sections;
  for (const auto& entry : cases) sections.append(QStringLiteral("[DOMAIN] a.ostrel.test\n[EXPIRES]") + entry.value);
  // Index 7 is the eighth run. The whole section is replaced so that its [DOMAIN] line goes as
  // well, which makes the run count as a failure.
  sections[7] = QStringLiteral("[EXPIRES]{now+120}");
  StandInScript script(sections.join(QStringLiteral("\n---\n")) + "\n");
  VeskOstrelNetworkController network;
  // One controller serves all the runs because the count of failures carries over. The seventh
  // run's {now+10} is raised to the floor of 60 seconds; the ninth has the same line, but after
  // the eighth run's failure it waits 2 * 60 = 120.
  for (int run = 1; run <= int(std::size(cases)); ++run) {
    const auto& entry = cases[run - 1];
    network.refresh();
    // The expiry is invalid during a run, so a valid one shows that this run's own value has been
    // set.
    ASSERT_TRUE(WaitFor([&] { return RunEnded(network, script, run) && network.ostrelExpires().isValid(); }, kDeadline))
        << entry.value;
    if (entry.ahead == 0) {
      EXPECT_EQ(network.ostrelExpires(), QDateTime::fromSecsSinceEpoch(0, Qt::UTC)) << entry.value;
      EXPECT_FALSE(network.expiryRefreshDate().isValid()) << entry.value;
    } else {
      EXPECT_NEAR(SecondsAhead(network.ostrelExpires()), entry.ahead, 5) << entry.value;
      EXPECT_NEAR(SecondsAhead(network.expiryRefreshDate()), entry.ahead, 5) << entry.value;
    }
  }
}

// The client's last line on standard error becomes the status without its leading date and time.
// The second run writes nothing there, so its exit status 3 has to appear instead.
TEST(VeskOstrelNetworkController, AFailedRunShowsTheClientsLastReport) {
  StandInScript script(QStringLiteral(
      "[STATUS] Verifying and requesting domain\u2026\n@stderr 2026/12/17 09:00:00 Could not post request: "
      "Could not resolve host\n@exit 1\n---\n[STATUS] Verifying and requesting domain\u2026\n@exit 3\n"));
  VeskOstrelNetworkController network;
  network.refresh();
  // The script's own [STATUS] line is shown first; the wait goes on until the report on the run's
  // end has replaced it.
  ASSERT_TRUE(WaitFor([&] { return RunEnded(network, script, 1) && !network.status().isEmpty() && !network.status().startsWith("Verifying"); }, kDeadline))
      << network.status().toStdString();
  EXPECT_TRUE(network.status().endsWith("Could not post request: Could not resolve host")) << network.status().toStdString();
  EXPECT_FALSE(network.status().contains("2026/12/17"));
  network.refresh();
  ASSERT_TRUE(WaitFor([&] { return RunEnded(network, script, 2) && !network.status().isEmpty() && !network.status().startsWith("Verifying"); }, kDeadline))
      << network.status().toStdString();
  EXPECT_TRUE(network.status().contains("3")) << "without a report, the exit status: " << network.status().toStdString();
}

TEST(VeskOstrelNetworkController, ARunPastItsDeadlineIsEndedAndLaterRefreshesRun) {
  StandInScript script(QStringLiteral("[STATUS] Verifying and requesting domain\u2026\n@wait\n---\n[DOMAIN] b.ostrel.test\n"));
  VeskOstrelNetworkController network;
  network.setRunDeadline(std::chrono::milliseconds(1500));
  network.refresh();
  ASSERT_TRUE(WaitFor([&] { return network.status().startsWith("Verifying"); }, kDeadline));
  ASSERT_TRUE(WaitFor([&] { return network.canRefresh(); }, kDeadline)) << "the run never ends";
  EXPECT_FALSE(network.status().startsWith("Verifying")) << "its end is shown: " << network.status().toStdString();
  EXPECT_FALSE(network.status().isEmpty());
  network.refresh();
  ASSERT_TRUE(WaitFor([&] { return RunEnded(network, script, 2) && network.ostrelDomain() == "b.ostrel.test"; }, kDeadline));
}

TEST(VeskOstrelNetworkController, KillingTheTaskServiceEndsTheRunAndSaysWhy) {
  StandInScript script(QStringLiteral("[STATUS] Verifying remote access\n@wait\n---\n[STATUS] again\n"));
  VeskOstrelNetworkController network;
  network.refresh();
  ASSERT_TRUE(WaitFor([&] { return network.status() == "Verifying remote access"; }, kDeadline));
  auto service = network.clientController()->tasksConnection()->peerCredentials();
  ASSERT_TRUE(service);
  // SIGKILL cannot be caught, so the service has no chance to report the task's end; the
  // controller has to conclude it from the lost connection.
  ASSERT_EQ(::kill(service->pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return network.canRefresh(); }, kDeadline)) << "the run stays listed";
  ASSERT_TRUE(WaitFor([&] { return network.status() != "Verifying remote access"; }, kDeadline));
  // The localized text has a placeholder "%@" for the reason. Only the part in front of it is
  // compared, so the test depends on neither the language nor the reason.
  EXPECT_TRUE(network.status().startsWith(foundation::LocalizedString("network.status.clientEnded").section("%@", 0, 0)))
      << network.status().toStdString();
  network.refresh();
  EXPECT_TRUE(network.status().isEmpty());
  ASSERT_TRUE(WaitFor([&] { return RunEnded(network, script, 2) && network.status() == "again"; }, kDeadline));
}

TEST(VeskOstrelNetworkController, MockLinesGoThroughTheParserOnTheMainQueue) {
  RemoveMockLines();
  VeskOstrelNetworkController network;
  QSignalSpy interfaces(&network, &VeskOstrelNetworkController::interfacesChanged);
  network.mockNetwork();
  WaitFor([] { return false; }, 20);
  EXPECT_EQ(interfaces.size(), 0) << "without the default nothing happens";

  // The parser refuses an indented tag, so the blanks around the first line check that each line
  // is trimmed before it is parsed. The empty line in the middle must do no harm.
  SetMockLines(QStringLiteral("  [IP]IPv4|10.0.0.2|Private address and not publicly accessible.|0|private  \n"
                              "[DOMAIN] mock.ostrel.test\n\n[MSG] from the mock\n"));
  network.mockNetwork();
  ASSERT_TRUE(WaitFor([&] { return network.ostrelDomain() == "mock.ostrel.test"; }));
  EXPECT_EQ(network.interfaces().size(), 1);
  EXPECT_EQ(network.ostrelMessage(), "from the mock");
  network.mockNetwork();
  ASSERT_TRUE(WaitFor([&] { return interfaces.size() >= 4; }));
  EXPECT_EQ(network.interfaces().size(), 1) << "each feed starts a new list";
  RemoveMockLines();
}

TEST(VeskOstrelNetworkController, TheCustomerIdentifierIsMadeOnceAndKept) {
  const QString key = QLatin1String(VeskOstrelNetworkController::kCustomerIdentifierKey);
  auto& defaults = foundation::UserDefaults::Standard();
  defaults.removeObject(key);
  QString made;
  {
    VeskOstrelNetworkController network;
    made = defaults.stringForKey(key);
  }
  // 36 characters are 32 hexadecimal digits and 4 hyphens, a UUID without the braces that
  // QUuid::toString() adds by default.
  EXPECT_EQ(made.size(), 36);
  EXPECT_FALSE(QUuid::fromString(made).isNull()) << made.toStdString();
  // The first controller is gone by now, so the second can know the identifier only from the
  // stored defaults.
  VeskOstrelNetworkController again;
  EXPECT_EQ(defaults.stringForKey(key), made);
}

}  // namespace
