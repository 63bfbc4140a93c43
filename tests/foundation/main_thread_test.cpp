/*
 * Checks that PostToMainThread queues work for the main thread's event loop, keeps the order of
 * posts from one thread, and drops work whose receiver has been deleted.
 */
#include "foundation/main_thread.hpp"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>

#include "event_loop.hpp"

namespace {

using foundation::PostToMainThread;

TEST(PostToMainThread, RunsLaterOnTheMainThreadInOrder) {
  QObject receiver;
  // Needs no lock, because the posted work and the checks all run on the main thread.
  QStringList ran;
  std::atomic<bool> posted = false;
  std::unique_ptr<QThread> thread(QThread::create([&] {
    for (int i = 0; i < 50; ++i) {
      PostToMainThread(&receiver, [&ran, i] {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        ran << QString::number(i);
      });
    }
    posted = true;
  }));
  thread->start();
  PostToMainThread(&receiver, [&] { ran << "main"; });
  EXPECT_TRUE(ran.isEmpty()) << "never runs inside the call, even on the main thread";
  ASSERT_TRUE(thread->wait(5000));
  ASSERT_TRUE(WaitFor([&] { return ran.size() == 51; }));
  // This post races with the worker's and may land anywhere among the numbers, so it is removed
  // before their order is compared.
  ran.removeAll("main");
  QStringList expected;
  for (int i = 0; i < 50; ++i) expected << QString::number(i);
  EXPECT_EQ(ran, expected);
}

TEST(PostToMainThread, DropsWorkForAReceiverThatIsGone) {
  auto* receiver = new QObject;
  QPointer<QObject> guard(receiver);
  std::atomic<int> ran = 0;
  std::unique_ptr<QThread> thread(QThread::create([&] {
    PostToMainThread(guard, [&] { ++ran; });
  }));
  thread->start();
  ASSERT_TRUE(thread->wait(5000));
  PostToMainThread(receiver, [&] { ++ran; });
  // No events have been processed since the posts, so both are still pending when the receiver
  // goes.
  delete receiver;
  QObject sentinel;
  bool sentinel_ran = false;
  // Posted last: once it has run, the earlier work has had its turn.
  PostToMainThread(&sentinel, [&] { sentinel_ran = true; });
  ASSERT_TRUE(WaitFor([&] { return sentinel_ran; }));
  EXPECT_EQ(ran, 0);
}

}  // namespace
