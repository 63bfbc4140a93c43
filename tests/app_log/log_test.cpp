// The request log as a list: appending with trimming, emptying, the entries' container,
// a large log, and records that do not decode.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <malloc.h>

#include "VOLog.hpp"
#include "VeskActivity/VeskActivityController.hpp"
#include "log_fixtures.hpp"

using foundation::ListChange;
using logfixtures::Entry;

namespace {

// Lists consecutive indexes in ascending order, as a removal announces them: Range(0, 91) is 0 to
// 90, and a count of 0 gives an empty list.
QList<qsizetype> Range(qsizetype first, qsizetype count) {
  QList<qsizetype> indexes;
  for (qsizetype i = 0; i < count; ++i) indexes.append(first + i);
  return indexes;
}

// Stands in for the object that owns a log: an entry asks it for its place, and it passes the
// question on to the log. The order of the members matters. The log is handed the address of the
// activities, so they are declared first, which also makes them outlive the log when the container
// goes.
struct Container : VOLogEntryScriptingContainer {
  VeskActivityController activities;
  VOLog log{this, &activities};
  std::optional<qsizetype> objectSpecifierForLogEntry(const VOLogEntry& entry) const override {
    return log.indexOfLogEntry(entry);
  }
};

// The announced changes, each checked against the list it announces.
struct Changes {
  // The spy only sees signals sent after it is made, so a test that fills the log first and makes
  // this afterwards counts from its own append.
  explicit Changes(const VOLog& log) : spy(&log, &VOLog::logChanged) {}
  QSignalSpy spy;
  // The signal carries the removed entries, the inserted entries and the change, in that order,
  // which is why the three readers take arguments 2, 1 and 0.
  ListChange at(qsizetype i) const { return spy.at(i).at(2).value<ListChange>(); }
  VOLogEntryList newValue(qsizetype i) const { return spy.at(i).at(1).value<VOLogEntryList>(); }
  VOLogEntryList oldValue(qsizetype i) const { return spy.at(i).at(0).value<VOLogEntryList>(); }
};

TEST(Log, KeepsTheNewestEntriesWithOneInsertionAndOneRemovalPerAppend) {
  Container c;
  Changes changes(c.log);
  VOLogEntryList all;
  for (int i = 0; i < 150; ++i) {
    all.append(Entry("/" + std::to_string(i)));
    // The maximum comes with each append and is not a setting of the log, so two appends in a row
    // may trim to different sizes.
    c.log.addLogEntry(all.last(), 100);
  }
  // 100 appends that only insert, then 50 that insert and remove one each.
  ASSERT_EQ(changes.spy.count(), 100 + 2 * 50);
  for (qsizetype i = 0; i < 100; ++i) {
    ASSERT_EQ(changes.at(i), (ListChange{ListChange::Kind::Insertion, {i}}));
  }
  // Each announcement carries what it changed: the inserted entry as the new value, the
  // removed one as the old value.
  for (qsizetype step = 0; step < 50; ++step) {
    // Each step past the hundredth append makes two announcements: step 0 is numbers 100 and 101,
    // step 49 is 198 and 199.
    const qsizetype insertion = 100 + 2 * step;
    // The new entry goes in before the oldest goes out, so for a moment the list holds 101 entries
    // and the insertion is at index 100. Indexes in an announcement are valid for the list at that
    // moment, not for the trimmed one.
    ASSERT_EQ(changes.at(insertion), (ListChange{ListChange::Kind::Insertion, {100}}));
    ASSERT_EQ(changes.newValue(insertion), VOLogEntryList({all[100 + step]}));
    ASSERT_TRUE(changes.oldValue(insertion).isEmpty());
    ASSERT_EQ(changes.at(insertion + 1), (ListChange{ListChange::Kind::Removal, {0}}));
    ASSERT_EQ(changes.oldValue(insertion + 1), VOLogEntryList({all[step]}));
    ASSERT_TRUE(changes.newValue(insertion + 1).isEmpty());
  }
  EXPECT_EQ(c.log.log(), all.mid(50));
  // Dropped entries have left the container; the kept ones know it.
  EXPECT_EQ(all[49]->scriptingContainer(), nullptr);
  EXPECT_EQ(all[50]->scriptingContainer(), &c);
  // Places are counted in the trimmed list: 50 entries have gone from the front, so the entry made
  // as number 149 is now at 99.
  EXPECT_EQ(all[149]->objectSpecifier(), 99);
  EXPECT_EQ(all[0]->objectSpecifier(), std::nullopt);
}

// Each case fills a log under one maximum and then appends once under another. In the first, 100
// entries and the new one make 101, and a maximum of 10 removes 91 of them in a single
// announcement.
TEST(Log, MaximumTable) {
  struct Case {
    const char* name;
    qint64 before;  // the maximum while the log fills with `filled` entries
    int filled;
    qint64 after;   // the maximum of the next append
    qsizetype removed;
    qsizetype left;
  };
  const Case cases[] = {
      {"lowered: the next append drops everything above", 100, 100, 10, 91, 10},
      {"raised: nothing dropped", 5, 5, 10, 0, 6},
      {"negative: never trims", -1, 3, -1, 0, 4},
      {"zero: the new entry goes at once", 0, 0, 0, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Container c;
    for (int i = 0; i < k.filled; ++i) c.log.addLogEntry(Entry("/" + std::to_string(i)), k.before);
    Changes changes(c.log);
    auto last = Entry("/last");
    c.log.addLogEntry(last, k.after);
    // With nothing to remove there is no removal announcement at all, not one with an empty list.
    ASSERT_EQ(changes.spy.count(), k.removed ? 2 : 1);
    EXPECT_EQ(changes.at(0).kind, ListChange::Kind::Insertion);
    if (k.removed) { EXPECT_EQ(changes.at(1), (ListChange{ListChange::Kind::Removal, Range(0, k.removed)})); }
    EXPECT_EQ(c.log.log().size(), k.left);
    // Where the maximum is zero the appended entry is itself the one removed, so it must have lost
    // its container by the time the append returns.
    EXPECT_EQ(last->scriptingContainer(), k.left ? &c : nullptr);
  }
}

// The heap in use, in bytes.
size_t HeapInUse() { return mallinfo2().uordblks; }

TEST(Log, AMillionEntriesAtAMaximumOfAHundredThousandKeepTheNewestInOrderInBoundedMemory) {
  constexpr qint64 kMaximum = 100000, kTotal = 1000000;
  Container c;
  // Every announcement carries only the entries it inserted or removed: nothing of the
  // log's size per append.
  qint64 announced = 0, insertions = 0, removals = 0;
  // The listener only adds up sizes. If an append announced the whole log, the sum would grow by
  // up to 100000 each time instead of by 1 or 2.
  QObject::connect(&c.log, &VOLog::logChanged,
                   [&](const VOLogEntryList& removed, const VOLogEntryList& inserted, const ListChange& change) {
                     announced += removed.size() + inserted.size();
                     (change.kind == ListChange::Kind::Insertion ? insertions : removals) += change.indexes.size();
                   });
  // Weak pointers watch the entries without keeping them alive; a shared pointer here would itself
  // stop a dropped entry from being freed.
  std::weak_ptr<VOLogEntry> first, lastDropped, oldestKept;
  size_t heapWhenFull = 0;
  for (qint64 i = 0; i < kTotal; ++i) {
    auto entry = Entry("/" + std::to_string(i));
    if (i == 0) first = entry;
    // With these totals the last entry to be dropped is number 899999 and the oldest one kept is
    // number 900000.
    if (i == kTotal - kMaximum - 1) lastDropped = entry;
    if (i == kTotal - kMaximum) oldestKept = entry;
    c.log.addLogEntry(std::move(entry), kMaximum);
    // Measured after the log has been trimming for about 100000 appends, so that the later
    // comparison is between two steady states and not with a log still growing.
    if (i == 2 * kMaximum) heapWhenFull = HeapInUse();
  }
  ASSERT_EQ(c.log.size(), kMaximum);
  // Serials go on counting over entries that were dropped: the first one held is 900000, and the
  // end is 1000000, one past the last.
  EXPECT_EQ(c.log.firstSerial(), kTotal - kMaximum);
  EXPECT_EQ(c.log.endSerial(), kTotal);
  for (qint64 i = 0; i < kMaximum; ++i) {
    ASSERT_EQ(c.log.at(i)->path().toStdString(), "/" + std::to_string(kTotal - kMaximum + i)) << i;
  }
  EXPECT_EQ(insertions, kTotal);
  EXPECT_EQ(removals, kTotal - kMaximum);
  EXPECT_EQ(announced, insertions + removals);
  // Dropped entries are gone from memory, and the log holds no more than when it was full.
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(lastDropped.expired());
  EXPECT_FALSE(oldestKept.expired());
  // A twentieth of slack allows for the allocator's own variation, while anything kept for each of
  // the 800000 or so later appends would add up past it.
  EXPECT_LT(HeapInUse(), heapWhenFull + heapWhenFull / 20) << heapWhenFull;
  EXPECT_EQ(oldestKept.lock()->objectSpecifier(), 0);
}

// Three old entries and a batch of three real ones make six. A maximum of 4 then removes two, both
// old, in one announcement. The null in the batch is skipped and takes no index.
TEST(Log, ABatchIsOneInsertionThenOneRemoval) {
  Container c;
  for (int i = 0; i < 3; ++i) c.log.addLogEntry(Entry("/old" + std::to_string(i)), 4);
  Changes changes(c.log);
  const VOLogEntryList batch = {Entry("/a"), nullptr, Entry("/b"), Entry("/c")};
  c.log.addLogEntries(batch, 4);
  ASSERT_EQ(changes.spy.count(), 2);
  EXPECT_EQ(changes.at(0), (ListChange{ListChange::Kind::Insertion, {3, 4, 5}}));
  EXPECT_EQ(changes.newValue(0), VOLogEntryList({batch[0], batch[2], batch[3]}));
  EXPECT_EQ(changes.at(1), (ListChange{ListChange::Kind::Removal, {0, 1}}));
  EXPECT_EQ(changes.oldValue(1).size(), 2);
  // The surviving old entry was not kept by the test, so it is taken from the log itself here and
  // identified by its path on the next line.
  EXPECT_EQ(c.log.log(), VOLogEntryList({c.log.at(0), batch[0], batch[2], batch[3]}));
  EXPECT_EQ(c.log.at(0)->path(), "/old2");
  EXPECT_EQ(c.log.firstSerial(), 2);
  EXPECT_EQ(changes.oldValue(1)[0]->scriptingContainer(), nullptr);
  EXPECT_EQ(batch[3]->objectSpecifier(), 3);
}

TEST(Log, EmptyingAndNothingToAppend) {
  Container c;
  Changes changes(c.log);
  c.log.addLogEntry(nullptr, 100);
  EXPECT_EQ(changes.spy.count(), 0);

  // Emptying a log that is already empty still announces a removal, with no indexes, whereas
  // appending null announces nothing.
  c.log.removeAllLogEntries();
  ASSERT_EQ(changes.spy.count(), 1);
  EXPECT_EQ(changes.at(0), (ListChange{ListChange::Kind::Removal, {}}));

  auto a = Entry("/a"), b = Entry("/b");
  c.log.addLogEntry(a, 100);
  c.log.addLogEntry(b, 100);
  c.log.removeAllLogEntries();
  // Announcement 0 was the empty removal and 1 and 2 were the insertions, so emptying the two
  // entries is number 3.
  EXPECT_EQ(changes.at(3), (ListChange{ListChange::Kind::Removal, {0, 1}}));
  EXPECT_TRUE(c.log.log().isEmpty());
  EXPECT_EQ(a->scriptingContainer(), nullptr);
  EXPECT_EQ(b->scriptingContainer(), nullptr);
}

TEST(Log, EntriesOutliveTheirLogWithoutContainer) {
  auto kept = Entry();
  {
    Container c;
    c.log.addLogEntry(kept, 100);
    EXPECT_EQ(kept->scriptingContainer(), &c);
  }
  // The container has been destroyed here. An entry that still pointed to it would hold a dangling
  // pointer, so the log has to clear it on its way out.
  EXPECT_EQ(kept->scriptingContainer(), nullptr);
  EXPECT_EQ(kept->path(), "/docs/a.html");
}

// Entries are looked up by equality and not by identity, so the twin at index 2 reports index 0.
TEST(Log, SpecifierNamesTheFirstEqualEntry) {
  Container c;
  auto first = Entry("/same"), other = Entry("/other"), twin = Entry("/same");
  c.log.addLogEntry(first, 100);
  c.log.addLogEntry(other, 100);
  c.log.addLogEntry(twin, 100);
  EXPECT_EQ(other->objectSpecifier(), 1);
  EXPECT_EQ(twin->objectSpecifier(), 0);
  EXPECT_EQ(c.log.indexOfLogEntry(*Entry("/missing")), std::nullopt);
}

TEST(Log, UndecodableRecordsAreCountedAndShownOnce) {
  Container c;
  QSignalSpy counted(&c.log, &VOLog::undecodableEntriesChanged);
  const foundation::Error error(VOLogEntry::kErrorDomain, VOLogEntry::kErrorNotALogEntry, "bad record");
  // Every failure raises the count and signals it, but the three share one activity, so a run of
  // bad records does not fill the list.
  for (int i = 0; i < 3; ++i) c.log.logEntryDidFailToDecode(error);
  EXPECT_EQ(c.log.undecodableEntries(), 3);
  EXPECT_EQ(counted.count(), 3);
  EXPECT_TRUE(c.log.log().isEmpty());
  ASSERT_EQ(c.activities.activities().size(), 1);
  EXPECT_TRUE(c.activities.hasErrors());
  EXPECT_TRUE(c.activities.activities()[0]->state().isError());

  // Once the person has cleared it, the next failure is shown again.
  c.activities.clearErrors();
  c.log.logEntryDidFailToDecode(error);
  EXPECT_EQ(c.activities.activities().size(), 1);
  // Clearing the shown error does not reset the count, which goes on from 3 to 4.
  EXPECT_EQ(c.log.undecodableEntries(), 4);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
