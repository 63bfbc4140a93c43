/*
 * Checks how a tree of Progress objects turns work done in children into completed units of their
 * parents. A child is attached either implicitly, by being created while a parent is current, or
 * explicitly with addChild, and in both cases it stands for a fixed number of the parent's units.
 * Fractions and change notices travel up the tree, while cancellation travels down. The last test
 * updates children from several threads while another reads the parent.
 */
#include "foundation/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using foundation::Progress;

// The parent's 100 units are spent in three steps, 80 + 10 + 10, each between
// becomeCurrentWithPendingUnitCount and resignCurrent. The first and last go to a child, the
// middle one to no child at all.
TEST(Progress, ChildrenCountForTheirPendingUnits) {
  auto parent = Progress::Discrete(100);
  parent->becomeCurrentWithPendingUnitCount(80);
  auto child = Progress::WithTotalUnitCount(1);
  // Only the first progress made while the parent is current takes its pending units.
  auto stray = Progress::WithTotalUnitCount(5);
  // Creating a child does not change which progress is current; only resigning does, and here it
  // leaves none.
  EXPECT_EQ(Progress::Current(), parent);
  parent->resignCurrent();
  EXPECT_EQ(Progress::Current(), nullptr);
  EXPECT_EQ(parent->completedUnitCount(), 0) << "a child was attached: resigning completes nothing";

  child->setTotalUnitCount(200);
  child->setCompletedUnitCount(50);
  // The child is at 50 of 200, or 0.25, and stands for 80 of the parent's 100 units: 0.25 * 80 /
  // 100 = 0.2. The parent's completedUnitCount stays 0 until the child finishes.
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.2);
  stray->setCompletedUnitCount(5);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.2) << "the stray progress is nobody's child";

  // A finished child completes the parent's pending units and is let go.
  child->setCompletedUnitCount(200);
  EXPECT_EQ(parent->completedUnitCount(), 80);
  // Moving a finished child back to 0 takes nothing away from the parent, because the two are no
  // longer linked.
  child->setCompletedUnitCount(0);
  EXPECT_EQ(parent->completedUnitCount(), 80);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.8);

  // Work without a child of its own completes its units when the parent resigns.
  parent->becomeCurrentWithPendingUnitCount(10);
  parent->resignCurrent();
  // The 80 units from the finished child plus the 10 just resigned without one.
  EXPECT_EQ(parent->completedUnitCount(), 90);

  // Grandchildren reach the top through their parent.
  parent->becomeCurrentWithPendingUnitCount(10);
  // The middle progress takes the parent's last 10 units, and the leaf then takes both units of
  // the middle one.
  auto middle = Progress::WithTotalUnitCount(2);
  parent->resignCurrent();
  middle->becomeCurrentWithPendingUnitCount(2);
  auto leaf = Progress::WithTotalUnitCount(4);
  middle->resignCurrent();
  leaf->setCompletedUnitCount(2);
  // The leaf is at 2 of 4, so the middle is at 0.5 and the parent at (90 + 0.5 * 10) / 100 = 0.95.
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.95);
  leaf->setCompletedUnitCount(4);
  // Finishing the leaf completes the middle's two units, which finishes the middle and in turn
  // completes the parent's last 10.
  EXPECT_TRUE(middle->isFinished());
  EXPECT_TRUE(parent->isFinished());
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
}

TEST(Progress, ANegativeTotalIsIndeterminate) {
  auto parent = Progress::Discrete(10);
  auto child = Progress::Discrete(1);
  parent->addChild(child, 10);
  child->setTotalUnitCount(-1);
  // The count is accepted while the total is unknown, but it adds nothing to either fraction.
  child->setCompletedUnitCount(4096);
  EXPECT_TRUE(child->isIndeterminate());
  EXPECT_FALSE(child->isFinished());
  EXPECT_DOUBLE_EQ(child->fractionCompleted(), 0.0);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.0);
  // Once the size is known the progress is determinate again.
  child->setTotalUnitCount(8192);
  EXPECT_FALSE(child->isIndeterminate());
  // The 4096 units set earlier were kept, so the new total of 8192 gives 0.5, and the child stands
  // for all 10 of the parent's units.
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.5);
}

TEST(Progress, CancellingRunsTheHandlerOnceAndReachesEveryChild) {
  auto parent = Progress::Discrete(2);
  auto early = Progress::Discrete(1);
  parent->addChild(early, 1);
  std::vector<std::string> seen;
  parent->setCancellationHandler([&] { seen.push_back("parent"); });
  early->setCancellationHandler([&] { seen.push_back("early child"); });
  int cancelled_notices = 0;
  // The comparison adds 1 for a kCancelled notice and 0 for other keys, so the total shows how
  // many times cancellation was announced.
  parent->addObserver([&](Progress::Key key) { cancelled_notices += key == Progress::Key::kCancelled; });

  parent->cancel();
  // The second call must change nothing: no handler runs again and no further notice is sent.
  parent->cancel();
  EXPECT_TRUE(parent->isCancelled());
  EXPECT_TRUE(early->isCancelled());
  // The order matters here: the parent's own handler runs before its child's.
  EXPECT_EQ(seen, (std::vector<std::string>{"parent", "early child"}));
  EXPECT_EQ(cancelled_notices, 1);

  // A child added later is cancelled at once; a handler set afterwards runs at once.
  auto late = Progress::Discrete(1);
  parent->addChild(late, 1);
  EXPECT_TRUE(late->isCancelled());
  bool ran = false;
  late->setCancellationHandler([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Progress, ObserversHearEachChangeAndTheParentHearsItsChildren) {
  auto parent = Progress::Discrete(1);
  auto child = Progress::Discrete(1);
  parent->addChild(child, 1);
  std::vector<Progress::Key> parent_keys, child_keys;
  parent->addObserver([&](Progress::Key key) { parent_keys.push_back(key); });
  int token = child->addObserver([&](Progress::Key key) { child_keys.push_back(key); });

  // Changing the total from 1 to 10 also announces kFractionCompleted, although the fraction stays
  // 0 because nothing is completed yet.
  child->setTotalUnitCount(10);
  child->setTotalUnitCount(10);  // unchanged: nothing to hear
  child->setLocalizedDescription("Downloading");
  child->setLocalizedAdditionalDescription("3 of 10 bytes");
  // Clearing the text to a null string is a change too, hence the same key twice in a row in the
  // expected list.
  child->setLocalizedAdditionalDescription(QString());
  child->setKind(foundation::ProgressKindFile);
  child->setFileOperationKind(foundation::ProgressFileOperationKindDownloading);
  child->setFileURL(QUrl("https://example.invalid/feed.xml"));
  child->setFileTotalCount(1);
  child->setFileCompletedCount(0);
  using Key = Progress::Key;
  EXPECT_EQ(child_keys,
            (std::vector<Key>{Key::kTotalUnitCount, Key::kFractionCompleted, Key::kLocalizedDescription,
                              Key::kLocalizedAdditionalDescription, Key::kLocalizedAdditionalDescription, Key::kKind,
                              Key::kFileOperationKind, Key::kFileURL, Key::kFileTotalCount, Key::kFileCompletedCount}));
  EXPECT_TRUE(child->localizedAdditionalDescription().isNull());
  EXPECT_EQ(child->fileTotalCount(), 1);
  // The parent hears only that its fraction may have moved; the child's descriptions, kind and
  // file details stay with the child.
  EXPECT_EQ(parent_keys, std::vector<Key>{Key::kFractionCompleted});

  child->removeObserver(token);
  // With its observer removed, the child's list stays at 10 keys, while the parent still receives
  // the update and completes its unit.
  child->setCompletedUnitCount(10);
  EXPECT_EQ(child_keys.size(), 10u);
  EXPECT_EQ(parent->completedUnitCount(), 1);
  EXPECT_EQ(parent_keys.back(), Key::kFractionCompleted);
}

TEST(Progress, ChildrenMayBeUpdatedFromOtherThreads) {
  auto parent = Progress::Discrete(4);
  std::vector<std::shared_ptr<Progress>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(Progress::Discrete(1000));
    parent->addChild(children.back(), 1);
  }
  std::atomic<bool> reading = true;
  // Reads while the writers run and checks only that each value lies between 0 and 1, not that
  // values rise.
  std::thread reader([&] {
    double last = 0;
    while (reading) {
      double now = parent->fractionCompleted();
      EXPECT_GE(now, 0.0);
      EXPECT_LE(now, 1.0);
      last = now;
    }
    (void)last;
  });
  std::vector<std::thread> writers;
  for (auto& child : children) {
    // The shared pointer is captured by value, so each writer holds its own reference to its
    // child.
    writers.emplace_back([child] {
      for (int done = 1; done <= 1000; ++done) child->setCompletedUnitCount(done);
    });
  }
  for (auto& writer : writers) writer.join();
  // Cleared only after the writers are joined, so the reader keeps polling until the last update
  // is done.
  reading = false;
  reader.join();
  // Each of the four children stands for one unit, so a lost completion would leave this below 4.
  EXPECT_EQ(parent->completedUnitCount(), 4);
  EXPECT_TRUE(parent->isFinished());
}

}  // namespace
