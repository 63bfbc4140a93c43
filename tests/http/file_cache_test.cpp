// Small files answered from memory: never a stale or widened answer. Each case changes the
// folder under a file that was answered from memory, then asks again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "file_cache.hpp"
#include "platform/http/file_server.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// Long enough to tell a fresh file from a settled one, short enough to sleep through in each case.
constexpr auto kSettle = 30ms;

void Put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What one request gave, in a form that is the same for memory and disk answers. The descriptor
// number is kept for comparison; nothing reads through it once Get has returned.
struct Answer {
  int status;
  std::string body;
  bool from_memory;  // no descriptor was handed to the connection
  std::string content_range;
  int fd;  // the descriptor handed over, or -1
};

// Calls the server directly, without a socket. An answer from memory carries its bytes in the
// writer; one from disk carries a descriptor with an offset and a length, which are read here so
// that tests can compare bodies either way.
Answer Get(const http::FileServer& files, std::string_view target, std::string_view range = "",
           std::string_view method = "GET") {
  http::Request r;
  r.Reset(method, target);
  if (!range.empty()) r.MutableHeader().Add("Range", range);
  http::ResponseWriter w;
  files.ServeHTTP(w, r);
  Answer a{w.Status(), w.BodyBytes(), w.FileDescriptor() < 0, std::string(w.Header().Get("Content-Range")),
           w.FileDescriptor()};
  if (w.FileDescriptor() >= 0) {
    a.body.resize(w.BodyLength());
    // pread leaves the descriptor's own position alone, which matters because one descriptor can
    // serve several answers. The offset and length are those of the part asked for, so a range
    // gives just its own bytes.
    EXPECT_EQ(::pread(w.FileDescriptor(), a.body.data(), a.body.size(), static_cast<off_t>(w.FileOffset())),
              static_cast<ssize_t>(a.body.size()));
  }
  return a;
}

class FileCacheTest : public ::testing::Test {
 protected:
  // One test also calls this by hand, so it starts by removing what an earlier run left. The
  // process id in the name keeps test processes running side by side apart. The secret file lies
  // beside the served folder, not in it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ostrel-file-cache-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "site" / "sub");
    Put(site() / "a.txt", "one");
    Put(site() / "sub" / "index.html", "<p>sub</p>");
    Put(root_ / "secret.txt", "top");
    fs::create_symlink("a.txt", site() / "link.txt");
    files_ = http::FileServer::Open(site().string());
    ASSERT_TRUE(files_);
    files_->SetSettleTime(kSettle);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path site() const { return root_ / "site"; }
  // Waits out the settle time and asks until the answer comes from memory.
  void Settle(std::string_view target) {
    // The extra 5ms puts the file's age past the settle time, not just at its edge.
    std::this_thread::sleep_for(kSettle + 5ms);
    // This request may still go to disk and fill the cache; the one after it has to be answered
    // from memory.
    Get(*files_, target);
    ASSERT_TRUE(Get(*files_, target).from_memory) << target;
  }

  fs::path root_;
  std::shared_ptr<http::FileServer> files_;
};

TEST_F(FileCacheTest, ChangedFilesAreNeverAnsweredFromMemory) {
  struct Case {
    const char* name;
    const char* target;
    std::function<void(const fs::path& site)> change;
    int status;
    std::string body;
  } cases[] = {
      {"rewritten in place, same size", "/a.txt", [](const fs::path& s) { Put(s / "a.txt", "two"); }, 200, "two"},
      {"replaced by rename", "/a.txt",
       [](const fs::path& s) {
         // Writing a second file and renaming it puts a different file under the old name in one
         // step, whereas the case above changes the content of the same file.
         Put(s / "new.txt", "six");
         fs::rename(s / "new.txt", s / "a.txt");
       },
       200, "six"},
      {"removed", "/a.txt", [](const fs::path& s) { fs::remove(s / "a.txt"); }, 404, "404 page not found\n"},
      {"became a folder", "/a.txt",
       [](const fs::path& s) {
         fs::remove(s / "a.txt");
         fs::create_directory(s / "a.txt");
       },
       301, ""},
      {"link now leads outside", "/link.txt",
       [](const fs::path& s) {
         fs::remove(s / "link.txt");
         // The new target exists and can be read, so the 404 shows that leaving the folder is
         // refused, not that the file is missing.
         fs::create_symlink("../secret.txt", s / "link.txt");
       },
       404, "404 page not found\n"},
      {"folder index rewritten", "/sub/", [](const fs::path& s) { Put(s / "sub" / "index.html", "<p>new</p>"); },
       200, "<p>new</p>"},
      {"folder index removed: listing", "/sub/", [](const fs::path& s) { fs::remove(s / "sub" / "index.html"); },
       200, "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new tree and a new server, since the one before it has changed the files
    // and filled the cache.
    SetUp();
    Settle(c.target);
    c.change(site());
    Answer a = Get(*files_, c.target);
    EXPECT_EQ(a.status, c.status);
    // For the redirect only the status is checked, not the body.
    if (a.status != 301) {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

TEST_F(FileCacheTest, FreshFilesAreReadFromDiskUntilSettled) {
  // Written just now: two writes within one tick of the file clock could leave equal times
  // behind, so the file is not kept yet, and a same-size rewrite is seen at once.
  files_->SetSettleTime(1h);
  EXPECT_FALSE(Get(*files_, "/a.txt").from_memory);
  Put(site() / "a.txt", "two");
  Answer a = Get(*files_, "/a.txt");
  EXPECT_EQ(a.body, "two");
  EXPECT_FALSE(a.from_memory);
  // The file has not changed since the last request, yet it still must not come from memory: its
  // age decides, not how often it was asked for.
  EXPECT_FALSE(Get(*files_, "/a.txt").from_memory);
}

TEST_F(FileCacheTest, MemoryAnswersKeepRangesConditionsAndTypes) {
  Put(site() / "page.html", "0123456789");
  Settle("/page.html");
  // Both ends of a range count, so 2-4 is three bytes of the ten.
  Answer part = Get(*files_, "/page.html", "bytes=2-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.content_range, "bytes 2-4/10");
  EXPECT_TRUE(part.from_memory);
  // The last byte of ten is number 9, so a range starting at 10 has nothing to send.
  EXPECT_EQ(Get(*files_, "/page.html", "bytes=10-").status, 416);

  http::Request r;
  r.Reset("GET", "/page.html");
  // A date later than the file's own time means the client's copy is current, which gives a 304
  // without a body.
  r.MutableHeader().Add("If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT");
  http::ResponseWriter w;
  files_->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 304);
  EXPECT_EQ(w.BodyBytes(), "");

  http::Request plain;
  plain.Reset("GET", "/page.html");
  http::ResponseWriter whole;
  files_->ServeHTTP(whole, plain);
  EXPECT_EQ(whole.Header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(whole.Header().Get("Last-Modified").empty());
  EXPECT_EQ(whole.BodyBytes(), "0123456789");
}

TEST_F(FileCacheTest, FoldersNeverShareRememberedFiles) {
  fs::create_directories(root_ / "other");
  // Same name and same size as the file in the first folder, so only the folder tells the two
  // apart.
  Put(root_ / "other" / "a.txt", "xyz");
  auto other = http::FileServer::Open((root_ / "other").string());
  other->SetSettleTime(kSettle);
  // The first folder's file is in memory before the other server is asked. If the two shared
  // entries, one of the checks below would get the other folder's text.
  Settle("/a.txt");
  Get(*other, "/a.txt");
  EXPECT_EQ(Get(*files_, "/a.txt").body, "one");
  EXPECT_EQ(Get(*other, "/a.txt").body, "xyz");
}

TEST_F(FileCacheTest, LargeFilesKeepTheirDescriptorWhileUnchanged) {
  // One byte over 16 KiB, which the checks below expect to be sent from a descriptor and not from
  // memory.
  const std::string large(16 * 1024 + 1, 'x');
  Put(site() / "large.bin", large);
  std::this_thread::sleep_for(kSettle + 5ms);
  Answer first = Get(*files_, "/large.bin");
  Answer second = Get(*files_, "/large.bin");
  EXPECT_FALSE(second.from_memory);  // sendfile sends it
  EXPECT_EQ(second.body, large);
  EXPECT_EQ(second.fd, first.fd);  // one descriptor, kept open for both answers
  Answer part = Get(*files_, "/large.bin", "bytes=0-1");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "xx");

  // Rewritten in place, the same size: the file is opened again and the new bytes go out.
  Put(site() / "large.bin", std::string(large.size(), 'y'));
  EXPECT_EQ(Get(*files_, "/large.bin").body, std::string(large.size(), 'y'));
  fs::remove(site() / "large.bin");
  EXPECT_EQ(Get(*files_, "/large.bin").status, 404);
}

TEST_F(FileCacheTest, OtherMethodsGoToDisk) {
  http::Request r;
  r.Reset("POST", "/a.txt");
  http::ResponseWriter w;
  files_->ServeHTTP(w, r);
  EXPECT_GE(w.FileDescriptor(), 0);
}

}  // namespace

// Unused entries go after the idle time, descriptors included, so an idle server soon holds
// no removed file open.
TEST(FileCacheSweep, IdleEntriesAreDropped) {
  auto cache = std::make_shared<http::detail::FileCache>(40ms);
  char name[] = "/tmp/ostrel-sweep-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // This entry takes over the descriptor and holds no bytes; the next holds bytes and has no
  // descriptor. The sweep has to drop both kinds.
  cache->Put("gone.bin", std::make_shared<const http::detail::CachedFile>(st, std::string(), fd));
  cache->Put("small.txt", std::make_shared<const http::detail::CachedFile>(st, std::string("abc"), -1));
  EXPECT_FALSE(cache->Empty());
  // The test polls with a generous limit in place of one fixed sleep, so a slow machine has time
  // to finish the sweep.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!cache->Empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cache->Empty());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with its entry
}

// An entry in steady use outlives many idle times; one left unused beside it goes.
TEST(FileCacheSweep, EntriesInUseStay) {
  const fs::path root = fs::temp_directory_path() / ("ostrel-file-cache-use-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto cache = std::make_shared<http::detail::FileCache>(80ms);
  for (const char* name : {"used.txt", "unused.txt"}) {
    Put(root / name, name);
    struct stat st;
    // The entry is made from the real file's stat, because Find is given the folder and can
    // compare the entry with what is on disk.
    ASSERT_EQ(::stat((root / name).c_str(), &st), 0);
    cache->Put(name, std::make_shared<const http::detail::CachedFile>(st, std::string(name), -1));
  }
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct stat st;
  const auto until = std::chrono::steady_clock::now() + 800ms;  // ten idle times
  while (std::chrono::steady_clock::now() < until) {
    // Asking about every 5ms stays well inside the 80ms idle time, so each lookup has to renew the
    // entry.
    EXPECT_TRUE(cache->Find(dir, "used.txt", &st));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(cache->Find(dir, "used.txt", &st));
  // Looked up only now, since an earlier lookup could itself have counted as use and kept the
  // entry.
  EXPECT_FALSE(cache->Find(dir, "unused.txt", &st));
  ::close(dir);
  fs::remove_all(root);
}

// A folder of thousands of files asked for at random: once each was answered, every one is
// remembered, not just those since the cache last started afresh.
TEST(FileCacheSize, AFolderOfThousandsOfFilesIsRememberedWhole) {
  const fs::path root = fs::temp_directory_path() / ("ostrel-file-cache-many-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  constexpr int kFiles = 3000;
  // Built with the default idle time, not a short one as in the sweep tests, since here entries
  // should stay.
  auto cache = std::make_shared<http::detail::FileCache>();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    Put(root / name, "file " + std::to_string(i));
    struct stat st;
    ASSERT_EQ(::stat((root / name).c_str(), &st), 0);
    cache->Put(name, std::make_shared<const http::detail::CachedFile>(st, "file " + std::to_string(i), -1));
  }
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  int found = 0;
  for (int i = 0; i < kFiles; ++i) {
    struct stat st;
    // Hits are counted and compared once at the end, so a failure reports one number instead of up
    // to 3000 messages.
    if (cache->Find(dir, "f" + std::to_string(i) + ".txt", &st)) ++found;
  }
  ::close(dir);
  fs::remove_all(root);
  EXPECT_EQ(found, kFiles);
}
