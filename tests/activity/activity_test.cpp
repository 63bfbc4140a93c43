// The activity records and their controller, through their public operations.
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "VeskActivity/VeskActivityController.hpp"
#include "VeskActivity/VeskActivityDataSource.hpp"
#include "VeskActivity/VeskActivityVersion.hpp"

namespace {

// Acts on a controller and returns the activity whose history the row checks.
using Scenario = std::function<std::shared_ptr<VeskActivity>(VeskActivityController&)>;

// Flattens a list to "activity/identifier" strings in list order, such as "activity.write/write",
// so that one comparison checks both which activities are listed and where they stand.
QStringList Pairs(const VeskActivityList& activities) {
  QStringList pairs;
  for (const auto& activity : activities) pairs << activity->activity() + u'/' + activity->identifier();
  return pairs;
}

// Keeps only the message of each entry, because the dates differ from run to run.
QStringList Messages(const VeskActivity& activity) {
  QStringList messages;
  for (const auto& entry : activity.history()) messages << entry.message();
  return messages;
}

// The shared failure of these tests. Its message appears in a history as "No set (not found)",
// with words in place of the 404.
foundation::Error NotFound() { return foundation::Error(QStringLiteral("VODocument"), 404, QStringLiteral("No set")); }

}  // namespace

// A test data column needs its type known as a metatype. The macro specialises a Qt template, so
// it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Scenario)

class ActivityTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row holds a function to run and what must be true afterwards. "listed" and "hasErrors"
  // describe the controller, the columns after them the returned activity, which may have left the
  // list by then. A scenario returns null when a check of its own fails.
  void scenarios_data() {
    QTest::addColumn<Scenario>("scenario");
    QTest::addColumn<QStringList>("listed");       // key/identifier, in list order
    QTest::addColumn<bool>("hasErrors");
    QTest::addColumn<QStringList>("history");      // of the returned activity
    QTest::addColumn<bool>("lastIsError");
    QTest::addColumn<bool>("completed");

    // The first activity is returned, so the history and the error flag are those of the replaced
    // one, while the listed pair is its successor. hasErrors stays false because the failed
    // activity is no longer listed.
    QTest::newRow("beginning a pair again replaces it with a restart error")
        << Scenario([](VeskActivityController& c) {
             auto first = c.beginActivity("activity.write", "write");
             first->updateStatus("writing");
             auto second = c.beginActivity("activity.write", "write");
             if (second == first || c.activities().constLast() != second) return std::shared_ptr<VeskActivity>();
             return first;
           })
        << QStringList{"activity.write/write"} << false << QStringList{"writing", "Started again (-1)"} << true
        << false;
    // The list goes from a/1, b/2 to b/2, a/1. The empty history also shows that the lookup finds
    // the new a/1, since the replaced one would carry the restart error.
    QTest::newRow("a begun activity goes to the end and has no history")
        << Scenario([](VeskActivityController& c) {
             c.beginActivity("a", "1");
             c.beginActivity("b", "2");
             c.beginActivity("a", "1");
             return c.activity("a", "1");
           })
        << QStringList{"b/2", "a/1"} << false << QStringList{} << false << false;
    // The second resume must return the same object and add nothing, which is why the history has
    // a single entry.
    QTest::newRow("resuming an absent pair adds it with the unknown-resume status")
        << Scenario([](VeskActivityController& c) {
             auto resumed = c.resumeActivity("activity.read", "read");
             if (c.resumeActivity("activity.read", "read") != resumed) return std::shared_ptr<VeskActivity>();
             return resumed;
           })
        << QStringList{"activity.read/read"} << false << QStringList{"unknown-resume.activity.read.read"} << false
        << false;
    // Both texts contain placeholder characters. A second round of formatting over the finished
    // message would alter them, so they must come out unchanged.
    QTest::newRow("resume texts are arguments, never formats")
        << Scenario([](VeskActivityController& c) { return c.resumeActivity("%@", "50%2"); })
        << QStringList{"%@/50%2"} << false << QStringList{"unknown-resume.%@.50%2"} << false << false;
    // One call matches only the activity and the other only the identifier; both parts must match
    // for a completion to take effect.
    QTest::newRow("completing an absent pair changes nothing")
        << Scenario([](VeskActivityController& c) {
             auto other = c.beginActivity("activity.state", "state");
             c.completeActivity("activity.state", "other", "done");
             c.completeActivity("activity.other", "state", "done");
             return other;
           })
        << QStringList{"activity.state/state"} << false << QStringList{} << false << false;
    // The arguments fill the two %@ in order, 12 first. The %1 inside the file name belongs to an
    // argument and must survive the substitution.
    QTest::newRow("completing with a result takes the activity off the list at once")
        << Scenario([](VeskActivityController& c) {
             auto done = c.beginActivity("activity.write", "write");
             c.beginActivity("activity.read", "read");
             c.completeActivity("activity.write", "write", "%@ bytes written to %@", {12, "site%1.vesk"});
             return done;
           })
        << QStringList{"activity.read/read"} << false << QStringList{"12 bytes written to site%1.vesk"} << false
        << true;
    // The finished activity and the new one have the same pair. The late completion must leave the
    // new one listed, so removal has to go by object and not by pair.
    QTest::newRow("a second completion adds its entry and changes no list")
        << Scenario([](VeskActivityController& c) {
             auto done = c.beginActivity("activity.write", "write");
             done->completeWithResult("first");
             c.beginActivity("activity.write", "write");
             done->completeWithResult("second %ld", {2});
             return done;
           })
        << QStringList{"activity.write/write"} << false << QStringList{"first", "second 2"} << false << true;
    // Only a result completes an activity: after an error it is still listed, isCompleted() is
    // false and the controller reports errors.
    QTest::newRow("an error keeps the activity listed")
        << Scenario([](VeskActivityController& c) {
             auto failed = c.beginActivity("activity.options", "add");
             failed->completeWithError(NotFound());
             return failed;
           })
        << QStringList{"activity.options/add"} << true << QStringList{"No set (not found)"} << true << false;
    // The %@ in the error's own message is plain text and stays as it is; only the code is
    // appended.
    QTest::newRow("an error without a code text shows the decimal code")
        << Scenario([](VeskActivityController& c) {
             auto failed = c.beginActivity("activity.options", "add");
             failed->completeWithError(foundation::Error("VODocument", 500, "Already there: %@"));
             return failed;
           })
        << QStringList{"activity.options/add"} << true << QStringList{"Already there: %@ (500)"} << true << false;
    // The failed activities stand on both sides of the running one, so the removal has to cope
    // with indexes that are not adjacent.
    QTest::newRow("clearing errors removes only the failed ones")
        << Scenario([](VeskActivityController& c) {
             c.beginActivity("a", "1")->completeWithError(NotFound());
             auto running = c.beginActivity("b", "2");
             running->updateStatus("running");
             c.beginActivity("c", "3")->completeWithError(NotFound());
             c.clearErrors();
             return running;
           })
        << QStringList{"b/2"} << false << QStringList{"running"} << false << false;
    // Whether an activity counts as failed depends on its latest state, not on its history: the
    // error entry remains, yet clearErrors() passes the activity over.
    QTest::newRow("a status after an error makes the activity well again")
        << Scenario([](VeskActivityController& c) {
             auto recovered = c.beginActivity("a", "1");
             recovered->completeWithError(NotFound());
             recovered->updateStatus("retrying");
             c.clearErrors();
             return recovered;
           })
        << QStringList{"a/1"} << false << QStringList{"No set (not found)", "retrying"} << false << false;
    // Completion takes the failed activity off the list, and hasErrors falls back to false with
    // it.
    QTest::newRow("a failed activity can still complete")
        << Scenario([](VeskActivityController& c) {
             auto failed = c.beginActivity("a", "1");
             failed->completeWithError(NotFound());
             failed->completeWithResult("done anyway");
             return failed;
           })
        << QStringList{} << false << QStringList{"No set (not found)", "done anyway"} << false << true;
  }

  // Runs once per row with a fresh controller. The returned shared pointer keeps the activity
  // alive for the later checks even when the controller has dropped it.
  void scenarios() {
    QFETCH(Scenario, scenario);
    VeskActivityController controller;
    auto inspected = scenario(controller);
    QVERIFY2(inspected, "the scenario's own checks failed");
    QFETCH(QStringList, listed);
    QCOMPARE(Pairs(controller.activities()), listed);
    QFETCH(bool, hasErrors);
    QCOMPARE(controller.hasErrors(), hasErrors);
    QFETCH(QStringList, history);
    QCOMPARE(Messages(*inspected), history);
    QFETCH(bool, lastIsError);
    QCOMPARE(inspected->state().isError(), lastIsError);
    // The current state must agree with the newest history entry; a row without history has
    // nothing to compare.
    if (!history.isEmpty()) QCOMPARE(inspected->state().message(), history.constLast());
    QFETCH(bool, completed);
    QCOMPARE(inspected->isCompleted(), completed);
  }

  // What observers of `activities` and `hasErrors` are told, in order.
  void announcesEachListChangeWithWhatChanged() {
    // Both signals append to one list, so the final comparison also fixes their order relative to
    // each other. An entry reads kind, indexes, then old and new size: "remove 0,1 (2->0)" takes
    // two rows from a list of two.
    VeskActivityController controller;
    QStringList seen;
    connect(&controller, &VeskActivityController::activitiesChanged, this,
            [&](const VeskActivityList& old, const VeskActivityList& now, const foundation::ListChange& change) {
              QStringList indexes;
              for (qsizetype index : change.indexes) indexes << QString::number(index);
              // Indexed by the number behind change.kind, so the words must stay in the order of
              // that enum's values.
              static const char* kinds[] = {"set", "insert", "remove", "replace"};
              seen << QStringLiteral("%1 %2 (%3->%4)")
                          .arg(QLatin1String(kinds[int(change.kind)]), indexes.join(u','))
                          .arg(old.size())
                          .arg(now.size());
            });
    connect(&controller, &VeskActivityController::hasErrorsChanged, this,
            [&](bool errors) { seen << QStringLiteral("hasErrors %1").arg(errors); });
    controller.beginActivity("a", "1");
    controller.beginActivity("b", "2")->completeWithError(NotFound());
    // Gives an insertion but no second "hasErrors 1", as the flag is already true and only a
    // change of it is announced.
    controller.beginActivity("c", "3")->completeWithError(NotFound());
    controller.beginActivity("a", "1");  // the restart error, then off the list, then the new one
    // The restart left the list as b/2, c/3, a/1, so this removal is at index 2 and not 0.
    controller.completeActivity("a", "1", "done");
    // Both failed activities leave in a single change with two indexes, and the flag is announced
    // after the list.
    controller.clearErrors();
    controller.clearErrors();  // nothing left to clear: no change
    QCOMPARE(seen, (QStringList{"insert 0 (0->1)", "insert 1 (1->2)", "hasErrors 1", "insert 2 (2->3)",
                                "remove 0 (3->2)", "insert 2 (2->3)", "remove 2 (3->2)", "remove 0,1 (2->0)",
                                "hasErrors 0"}));
  }

  // A completed activity that a caller still holds is no longer followed by the controller.
  void followsOnlyListedActivities() {
    VeskActivityController controller;
    auto held = controller.beginActivity("a", "1");
    held->completeWithResult("done");
    // The spies start after the completion above, which itself changed the list, so any count
    // above zero comes from the calls below.
    QSignalSpy changes(&controller, &VeskActivityController::activitiesChanged);
    QSignalSpy errors(&controller, &VeskActivityController::hasErrorsChanged);
    held->completeWithError(NotFound());
    // Going to false and back makes the second call a real transition to completed, which would
    // matter to a controller still listening.
    held->setIsCompleted(false);
    held->setIsCompleted(true);
    QCOMPARE(changes.count(), 0);
    QCOMPARE(errors.count(), 0);
    QVERIFY(!controller.hasErrors());

    // Listing the same activity twice still follows it once: one completion, one removal.
    auto twice = std::make_shared<VeskActivity>("b", "2");
    controller.setActivities({twice, twice});
    twice->completeWithResult("done");
    // One change comes from setActivities() and one from the completion, which takes out both
    // entries together.
    QCOMPARE(changes.count(), 2);
    QVERIFY(controller.activities().isEmpty());
  }

  // Two activities share the identifier "localport" and two share the signature 7, so each lookup
  // has to return several matches, in list order.
  void findsByIdentifierAndSignSignature() {
    VeskActivityController controller;
    auto port = controller.beginActivity("activity.options", "localport");
    auto post = controller.beginActivity("activity.service.set", "localport");
    auto other = controller.beginActivity("activity.options", "reach");
    post->addSignSignature(QStringLiteral("post"));
    post->addSignSignature(QStringLiteral("post"));
    post->addSignSignature(7);
    other->addSignSignature(7);
    // The repeated "post" is kept once, and the signatures stay in the order they were added,
    // whatever their types.
    QCOMPARE(post->signSignatures(), (QVariantList{QStringLiteral("post"), 7}));
    QCOMPARE(controller.activitiesWithIdentifier("localport"), (VeskActivityList{port, post}));
    QCOMPARE(controller.activitiesWithSignSignature(7), (VeskActivityList{post, other}));
    QCOMPARE(controller.activitiesWithSignSignature(QStringLiteral("none")), VeskActivityList{});
    QCOMPARE(controller.activity("activity.options", "reach"), other);
    // The activity exists but not with this identifier, so the result is null.
    QVERIFY(!controller.activity("activity.options", "nat"));
  }

  void writesPlainTextForTheClipboard() {
    VeskActivity activity("activity.write", "write");
    QCOMPARE(activity.localisedActivity(), QStringLiteral("Saving"));
    // Without history the text is the heading alone, with no trailing line break.
    QCOMPARE(activity.pasteboardString(), QStringLiteral("* Saving\twrite"));
    activity.updateStatus("first");
    activity.addHistory("second %@ stays", true);
    QCOMPARE(VeskActivity::writableTypesForPasteboard(), QStringList{"text/plain"});
    const QStringList lines = activity.pasteboardPropertyListForType("text/plain").toString().split(u'\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QStringLiteral("* Saving\twrite"));
    // An entry is a date with a zero UTC offset, a tab and the message, which is the captured
    // group. A line of another shape captures nothing, so the comparisons below fail too.
    const QRegularExpression entry(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000\\t(.*)$"));
    QCOMPARE(entry.match(lines[1]).captured(1), QStringLiteral("first"));
    QCOMPARE(entry.match(lines[2]).captured(1), QStringLiteral("second %@ stays"));
    // An entry copied alone gives exactly its line in the activity's block.
    QCOMPARE(activity.history()[1].pasteboardPropertyListForType("any").toString(), lines[2]);
    QCOMPARE(activity.history()[1].description(),
             QStringLiteral("(%1: second %@ stays)").arg(VeskActivityState::DateText(activity.history()[1].date())));
    // A name without a translation is shown as it stands.
    QCOMPARE(VeskActivity("activity.unknown", "x").localisedActivity(), QStringLiteral("activity.unknown"));
  }

  void exportsItsVersion() {
    QCOMPARE(VeskActivityVersionNumber, 1.0);
    // Compared as byte arrays so that the contents count and not the addresses; the double space
    // and the final line break are part of the text.
    QCOMPARE(QByteArray(VeskActivityVersionString), QByteArray("@(#)PROGRAM:VeskActivity  PROJECT:activity-1\n"));
  }
};

// Starts a core application without a GUI, so these tests need no display.
QTEST_GUILESS_MAIN(ActivityTest)
#include "activity_test.moc"
