// The folder watch tells when the folder leaves its path, however it leaves, while the
// folder is held open as the file server holds it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "addition/folder_watch.hpp"

namespace {

namespace fs = std::filesystem;

class Calls {
 public:
  void Note() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Waits for a call, with a generous deadline for a busy machine.
  bool Wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return count_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(FolderWatch, TellsWhenTheFolderLeavesItsPathHoweverItLeaves) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& site)> act;
  };
  const Case cases[] = {
      {"removed with its files", [](const fs::path& site) { fs::remove_all(site); }},
      {"renamed in its parent", [](const fs::path& site) { fs::rename(site, site.parent_path() / "renamed"); }},
      {"moved away and another made at its path",
       [](const fs::path& site) {
         fs::rename(site, site.parent_path().parent_path() / "elsewhere");
         fs::create_directory(site);
       }},
      {"its parent removed", [](const fs::path& site) { fs::remove_all(site.parent_path()); }},
  };
  for (const auto& c : cases) {
    char pattern[] = "/tmp/folder-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path top(pattern);
    const fs::path site = top / "parent" / "site";
    fs::create_directories(site);
    std::ofstream(site / "index.html") << "hello";
    // Held open as the file server holds the folder it serves.
    const int held = ::open(site.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    Calls calls;
    {
      addition::FolderWatch watch([&calls] { calls.Note(); });
      ASSERT_TRUE(watch.Watch(site.string())) << c.what;
      c.act(site);
      EXPECT_TRUE(calls.Wait()) << c.what;
    }
    ::close(held);
    fs::remove_all(top);
  }
}

// A new folder replaces the old one (the person chose another folder).
TEST(FolderWatch, WatchesTheFolderItWasLastGiven) {
  char pattern[] = "/tmp/folder-watch-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path top(pattern);
  fs::create_directories(top / "old");
  fs::create_directories(top / "new");
  Calls calls;
  {
    addition::FolderWatch watch([&calls] { calls.Note(); });
    ASSERT_TRUE(watch.Watch((top / "old").string()));
    ASSERT_TRUE(watch.Watch((top / "new").string()));
    fs::remove(top / "new");
    EXPECT_TRUE(calls.Wait());
  }
  fs::remove_all(top);
}

}  // namespace
