/*
 * Verifies a tree of named nodes holding values, errors and children: which changes run monitors,
 * what a snapshot contains, and how both behave when threads overlap. Monitors run as separate
 * tasks, so tests count their runs through RunCounter, which waits for the expected number and
 * then briefly for surplus ones. Snapshots are treated as independent protobuf messages that later
 * changes to the tree must not reach, and protoc must be able to decode them.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../test_paths.hpp"

namespace {

using namespace std::chrono_literals;

// Counts monitor runs; waits for a number of them with a short deadline.
class RunCounter {
 public:
  // The returned function refers to this counter by pointer, so the counter has to stay alive
  // until the last monitor run has finished.
  std::function<void()> Monitor() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++runs_;
      changed_.notify_all();
    };
  }
  // Waits until `expected` runs happened, then a little longer so an extra run would show.
  int Settle(int expected) {
    // With `expected` 0 the condition holds at once, and the 20 ms pause is the whole window in
    // which an unwanted run can show.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 2s, [&] { return runs_ >= expected; });
    // The lock is given up during the pause because a monitor run needs it to count itself.
    lock.unlock();
    std::this_thread::sleep_for(20ms);
    lock.lock();
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
};

TEST(State, ValuesNotifyOnlyOnChange) {
  auto node = std::make_shared<state::State>("ostrel");
  RunCounter counter;
  node->RegisterMonitor(counter.Monitor());

  node->SetValue("url", "");  // absent stays absent
  EXPECT_FALSE(node->Value("url").has_value());
  EXPECT_EQ(counter.Settle(0), 0);

  node->SetValue("url", "http://127.0.0.1:8080/");
  node->SetValue("url", "http://127.0.0.1:8080/");  // same text again
  EXPECT_EQ(node->Value("url"), "http://127.0.0.1:8080/");
  EXPECT_EQ(counter.Settle(1), 1);

  node->SetValue("url", "");  // a set key emptied stays present, with empty text
  EXPECT_EQ(node->Value("url"), "");
  // Counts add up over the test: one run for the first text, none for its repetition, one for
  // emptying it.
  EXPECT_EQ(counter.Settle(2), 2);
  EXPECT_FALSE(node->Value("other").has_value());
}

TEST(State, ErrorsKeepOrderAndCause) {
  auto node = std::make_shared<state::State>("ostrel");
  RunCounter counter;
  node->RegisterMonitor(counter.Monitor());
  node->AppendError("port", "Port 80 is in use.", platform::Error("address already in use"));
  // An empty option is accepted and kept, and leaving out the cause gives an empty cause in the
  // snapshot.
  node->AppendError("", "Something else.");
  EXPECT_EQ(counter.Settle(2), 2);

  auto snapshot = node->Snapshot();
  ASSERT_EQ(snapshot.errors_size(), 2);
  EXPECT_EQ(snapshot.errors(0).option(), "port");
  EXPECT_EQ(snapshot.errors(0).message(), "Port 80 is in use.");
  EXPECT_EQ(snapshot.errors(0).cause(), "address already in use");
  EXPECT_EQ(snapshot.errors(1).option(), "");
  EXPECT_EQ(snapshot.errors(1).cause(), "");
}

TEST(State, AdoptReplacesAndChildChangesStayWithChild) {
  auto root = std::make_shared<state::State>("ostrel");
  RunCounter root_runs, child_runs;
  root->RegisterMonitor(root_runs.Monitor());

  auto first = std::make_shared<state::State>("nat");
  first->SetValue("old", "1");
  root->Adopt(first);
  EXPECT_EQ(root_runs.Settle(1), 1);

  auto second = std::make_shared<state::State>("nat");
  second->RegisterMonitor(child_runs.Monitor());
  // Children are keyed by name, so this replaces `first`; the root's monitor has then run twice,
  // once per adoption.
  root->Adopt(second);
  EXPECT_EQ(root_runs.Settle(2), 2);
  EXPECT_EQ(root->Child("nat"), second);
  EXPECT_EQ(root->Child("missing"), nullptr);

  second->SetValue("port", "8080");
  second->AppendError("", "mapping failed");
  EXPECT_EQ(child_runs.Settle(2), 2);
  EXPECT_EQ(root_runs.Settle(2), 2);  // the parent's monitors never run for a child's change

  auto snapshot = root->Snapshot();
  ASSERT_EQ(snapshot.children().count("nat"), 1u);
  // `old` was set on the replaced node, so its absence shows that the new child takes over the
  // place without merging.
  EXPECT_EQ(snapshot.children().at("nat").values().count("old"), 0u);
  EXPECT_EQ(snapshot.children().at("nat").values().at("port"), "8080");
}

TEST(State, EveryMonitorRunsForEveryChange) {
  auto node = std::make_shared<state::State>("ostrel");
  RunCounter a, b;
  node->RegisterMonitor(a.Monitor());
  node->SetValue("k", "1");
  node->RegisterMonitor(b.Monitor());
  node->SetValue("k", "2");
  node->Adopt(std::make_shared<state::State>("c"));
  // `a` sees two values and the adoption; `b` was registered after the first value and sees only
  // the two later changes.
  EXPECT_EQ(a.Settle(3), 3);
  EXPECT_EQ(b.Settle(2), 2);
}

// A monitor may block and may use its node: it runs as a task after the lock is released.
TEST(State, MonitorsRunOutsideTheLock) {
  auto node = std::make_shared<state::State>("ostrel");
  // Shared with the monitor, which may outlive this test's frame by a moment.
  struct Shared {
    std::promise<void> release;
    // Has to stay below `release`: members are initialised in declaration order, and this one
    // takes its future from that promise.
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::string> seen;
    std::atomic<int> runs{0};
  };
  auto shared = std::make_shared<Shared>();
  // A monitor holding a shared pointer to the node that stores it would form a cycle and keep the
  // node alive for good.
  std::weak_ptr<state::State> weak = node;
  node->RegisterMonitor([shared, weak] {
    // The write below sets off this monitor again. Without the guard, that second run would set
    // `seen` twice, which makes the promise throw.
    if (shared->runs++ > 0) return;
    auto self = weak.lock();
    if (!self) return;
    // Write and read the same node from inside its monitor; this deadlocks under the lock.
    self->SetValue("from-monitor", "yes");
    shared->seen.set_value(self->Value("k").value_or("absent"));
    shared->released.wait();
  });

  auto setter = std::async(std::launch::async, [&] { node->SetValue("k", "v"); });
  ASSERT_EQ(setter.wait_for(2s), std::future_status::ready) << "SetValue waited for its monitor";
  // Taking the future this late loses nothing, since the promise keeps a value that was set
  // earlier.
  auto value = shared->seen.get_future();
  ASSERT_EQ(value.wait_for(2s), std::future_status::ready) << "monitor could not use its node";
  // `k` becomes "w" only after this value has arrived, so the monitor can have read only "v".
  EXPECT_EQ(value.get(), "v");
  // While the monitor still blocks, the node stays usable.
  EXPECT_EQ(node->Value("from-monitor"), "yes");
  node->SetValue("k", "w");
  EXPECT_EQ(node->Snapshot().values().at("k"), "w");
  shared->release.set_value();
}

TEST(State, SnapshotIsADeepCopy) {
  auto root = std::make_shared<state::State>("ostrel");
  auto child = std::make_shared<state::State>("server");
  root->Adopt(child);
  root->SetValue("a", "1");
  child->SetValue("b", "2");
  root->AppendError("path", "Folder missing.");

  const auto before = root->Snapshot();
  // The encoded bytes cover the whole message, including parts that the single checks further down
  // do not name.
  const std::string wire = before.SerializeAsString();

  root->SetValue("a", "changed");
  root->AppendError("port", "another");
  child->SetValue("b", "changed");
  child->SetValue("new", "x");
  // Replaces the child of the same name, so the earlier snapshot must hold the old child's content
  // and not a link into the tree.
  root->Adopt(std::make_shared<state::State>("server"));
  root->Adopt(std::make_shared<state::State>("extra"));

  EXPECT_EQ(before.SerializeAsString(), wire);
  EXPECT_EQ(before.values().at("a"), "1");
  EXPECT_EQ(before.errors_size(), 1);
  EXPECT_EQ(before.children().size(), 1u);
  EXPECT_EQ(before.children().at("server").values().at("b"), "2");
}

TEST(State, SnapshotsWhileValuesChange) {
  auto root = std::make_shared<state::State>("ostrel");
  auto child = std::make_shared<state::State>("nat");
  root->Adopt(child);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      root->SetValue("n", std::to_string(i));
      child->SetValue("n", std::to_string(i));
    }
  });
  // Each pass encodes one snapshot twice with a yield between, while the writer keeps changing
  // both nodes; a snapshot that shared storage with the tree could differ.
  for (int i = 0; i < 200; ++i) {
    auto snapshot = root->Snapshot();
    const std::string copy = snapshot.SerializeAsString();
    std::this_thread::yield();
    EXPECT_EQ(snapshot.SerializeAsString(), copy);
  }
  // The writer loops until this flag is set, and it must be joined before the nodes and the flag
  // it refers to go out of scope.
  stop = true;
  writer.join();
}

// Texts that are not UTF-8 (a folder name in another encoding) must not make the snapshot
// undecodable for the application.
TEST(State, SnapshotRepairsInvalidUTF8) {
  auto root = std::make_shared<state::State>("ostrel");
  // In UTF-8, E9 opens a three-byte sequence, so at the end of a text it is invalid and the
  // snapshot carries U+FFFD (EF BF BD) instead.
  root->SetValue("path", "/srv/caf\xE9");
  root->AppendError("path", "Folder \xFF missing.", platform::Error("bad \xC0"));
  auto snapshot = root->Snapshot();
  EXPECT_EQ(snapshot.values().at("path"), "/srv/caf\xEF\xBF\xBD");
  EXPECT_EQ(snapshot.errors(0).message(), "Folder \xEF\xBF\xBD missing.");
  ::protobuf::StateSnapshot decoded;
  ASSERT_TRUE(decoded.ParseFromString(snapshot.SerializeAsString()));
  EXPECT_EQ(decoded.errors(0).cause(), "bad \xEF\xBF\xBD");
  // The node itself keeps what it was given.
  EXPECT_EQ(root->Value("path"), "/srv/caf\xE9");
}

TEST(StateDeathTest, AdoptSelfEndsTheProcess) {
  auto node = std::make_shared<state::State>("ostrel");
  // The statement runs in a child process, so the test program itself survives. The message is a
  // regular expression, hence the escaped parentheses and dots.
  EXPECT_DEATH(node->Adopt(node), "State trying to Adopt\\(\\) self\\.");
}

// protoc itself reads our encoding back to the same message.
TEST(State, ProtocDecodesTheSnapshot) {
  auto root = std::make_shared<state::State>("ostrel");
  auto nat = std::make_shared<state::State>("nat");
  root->Adopt(nat);
  root->Adopt(std::make_shared<state::State>("server"));
  root->SetValue("local-url", "http://127.0.0.1:8080/");
  root->SetValue("domain-url", "");
  root->SetValue("zeta", "last");
  root->AppendError("port", "Port 80 is in use.", platform::Error("bind: permission denied"));
  nat->SetValue("external-port", "443");
  nat->AppendError("", "No router found.");

  const auto snapshot = root->Snapshot();
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const auto dir = std::filesystem::temp_directory_path() / ("state-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wire_file = dir / "snapshot.bin";
  {
    // The enclosing block closes the stream, which flushes the bytes to disk before protoc reads
    // them.
    std::ofstream out(wire_file, std::ios::binary);
    out << snapshot.SerializeAsString();
  }
  const std::filesystem::path proto(test_paths::kServerProto);
  const std::string command = std::string(OSTREL_PROTOC) + " --decode=protobuf.StateSnapshot -I" +
                              proto.parent_path().string() + " " + proto.filename().string() + " < " +
                              wire_file.string();
  std::string decoded;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) decoded.append(buffer, n);
  // pclose gives the command's wait status, so 0 means that protoc ended normally and reported
  // success.
  EXPECT_EQ(::pclose(pipe), 0);
  std::filesystem::remove_all(dir);

  // Both sides print maps sorted by key, so the texts match exactly.
  EXPECT_EQ(decoded, snapshot.DebugString());
  // Makes sure that the equal texts are not both lacking the child's content.
  EXPECT_NE(decoded.find("key: \"external-port\""), std::string::npos);
}

}  // namespace
