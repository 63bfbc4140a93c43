/*
 * Checks how contexts end, by cancellation or by deadline, and how that end spreads through a tree
 * of derived contexts. Each derivation yields a context and its cancel function; the tests end one
 * node, then look at its relatives through Done, Err and WaitFor. An end travels down to
 * descendants and not up, and the first reason stays. Callbacks registered with OnDone run apart
 * from the caller, so they are awaited through promises.
 */
#include "platform/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Context;

TEST(Context, BackgroundNeverEnds) {
  auto background = Context::Background();
  EXPECT_FALSE(background.Done());
  EXPECT_EQ(background.Err(), "");
  EXPECT_FALSE(background.Deadline().has_value());
  EXPECT_FALSE(background.WaitFor(5ms));
}

// The tree is parent over child and sibling, with grandchild under child. Cancelling child must
// therefore leave parent and sibling running.
TEST(Context, CancelEndsTheContextAndEveryDescendantButNotTheParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 10s);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), platform::kContextCanceled);
  // The cancelled context is done at once, while descendants get up to a second. The grandchild's
  // own limit is 10s, so a cancellation reason can only have come from above.
  EXPECT_TRUE(grandchild.WaitFor(1s));
  EXPECT_EQ(grandchild.Err(), platform::kContextCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.WaitFor(1s));
  EXPECT_EQ(sibling.Err(), platform::kContextCanceled);
  cancel_parent();  // a second cancel changes nothing
  EXPECT_EQ(parent.Err(), platform::kContextCanceled);
  cancel_grandchild();
  cancel_sibling();
}

TEST(Context, DeadlineEndsTheContextAndReachesDescendants) {
  // Taken before the context is made, so the 30ms lower bound below holds however slowly the setup
  // runs.
  const auto start = Clock::now();
  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = Context::WithCancel(timed);
  // Asks for 10s under a parent with 30ms left; the earlier deadline wins.
  auto [later, cancel_later] = Context::WithTimeout(timed, 10s);

  EXPECT_FALSE(timed.Done());
  // Children report the earlier deadline of their parent.
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *timed.Deadline());
  EXPECT_EQ(*later.Deadline(), *timed.Deadline());

  ASSERT_TRUE(timed.WaitFor(2s));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(timed.Err(), platform::kDeadlineExceeded);
  ASSERT_TRUE(child.WaitFor(1s));
  EXPECT_EQ(child.Err(), platform::kDeadlineExceeded);
  ASSERT_TRUE(later.WaitFor(1s));
  EXPECT_EQ(later.Err(), platform::kDeadlineExceeded);

  // Cancelling after the end keeps the first reason.
  cancel_timed();
  EXPECT_EQ(timed.Err(), platform::kDeadlineExceeded);
  cancel_child();
  cancel_later();
}

TEST(Context, EndedBeforeAnyoneLooks) {
  // A deadline already 1ms in the past ends the context on creation, so Done is checked without
  // waiting.
  auto [past, cancel_past] = Context::WithDeadline(Context::Background(), Clock::now() - 1ms);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), platform::kDeadlineExceeded);

  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Takes over the parent's existing end and reason instead of starting its own 10s.
  auto [child, cancel_child] = Context::WithTimeout(cancelled, 10s);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), platform::kContextCanceled);
  cancel_past();
  cancel_child();
}

TEST(Context, OnDoneRunsOnceAsATaskAndCanBeRemoved) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> ran;
  std::atomic<int> runs{0};
  std::atomic<int> removed_runs{0};
  ctx.OnDone([&] {
    ++runs;
    ran.set_value();
  });
  auto id = ctx.OnDone([&] { ++removed_runs; });
  // Removal comes before the cancel; the id returned by OnDone names the callback to drop.
  ctx.RemoveOnDone(id);
  cancel();
  cancel();
  ASSERT_EQ(ran.get_future().wait_for(1s), std::future_status::ready);

  // A callback registered after the end starts at once.
  std::promise<void> late;
  ctx.OnDone([&] { late.set_value(); });
  ASSERT_EQ(late.get_future().wait_for(1s), std::future_status::ready);
  // Counted only after the late callback has run, which gives a wrongly repeated or unremoved
  // callback time to show.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(removed_runs.load(), 0);
}

}  // namespace
