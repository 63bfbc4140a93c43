/*
 * Turns paths of real files and folders into bookmark data and back, and checks the path, the
 * stale mark and the exact error text. The tests that need items on disk work in a temporary
 * folder that the fixture makes before each test and removes afterwards. Damaged data is built by
 * changing single parts of a good bookmark, so each refusal can be traced to one fault. The size
 * check takes a plain number and needs no folder.
 */
#include "bookmark/bookmark.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {


// A fresh folder under the system's temporary folder, removed with everything in it.
class BookmarkData : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bookmark-XXXXXX").string();
    // mkdtemp replaces the six X's inside the buffer it is given, so the pattern has to be a
    // writable string and holds the real folder name only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The temporary stream is closed at the end of its statement, so the content has reached the
  // file before the path is returned. A name used twice overwrites the earlier file.
  std::string Make(const std::string& name, const std::string& content = "x") {
    std::string path = root_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string root_;
};

TEST_F(BookmarkData, RoundTripGivesThePathBack) {
  const std::string file = Make("index.html");
  // A line feed, spaces and a two-byte letter in the name show that the path is carried as raw
  // bytes and not cut at a separator.
  const std::string odd_name = Make("name with spaces, \n and ü");
  const std::string dir = root_ + "/dashboard";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  for (const std::string& path : {file, odd_name, dir}) {
    platform::Error error;
    const std::string data = bookmark::CreateBookmark(path, &error);
    ASSERT_FALSE(error) << error.text();
    auto [resolved, resolve_error] = bookmark::PathFromBookmark(data);
    EXPECT_FALSE(resolve_error) << resolve_error.text();
    EXPECT_EQ(resolved, path);
    EXPECT_FALSE(bookmark::ResolveBookmark(data).stale);
  }
}

TEST_F(BookmarkData, ReplacedItemStillResolvesButIsStale) {
  const std::string path = Make("site", "old");
  const std::string data = bookmark::CreateBookmark(path);
  // The replacement exists next to the original before it takes its name: a new inode.
  const std::string replacement = Make("site.new", "new");
  // Both files exist at once, so they cannot share an inode number. Deleting the old file first
  // could let the new one take over the freed number, and the item would then look unchanged.
  ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);

  auto resolved = bookmark::ResolveBookmark(data);
  EXPECT_FALSE(resolved.error) << resolved.error.text();
  EXPECT_EQ(resolved.path, path);
  EXPECT_TRUE(resolved.stale);
  // The pair form has no place for staleness: a replaced item gives its path and an empty error,
  // so a caller who cares must use ResolveBookmark.
  EXPECT_EQ(bookmark::PathFromBookmark(data), std::make_pair(path, platform::Error()));
}

TEST_F(BookmarkData, VanishedItemIsAnError) {
  const std::string path = Make("gone");
  const std::string data = bookmark::CreateBookmark(path);
  // The file lives on under another name in the same folder, yet the bookmark does not follow it
  // there: the stored path decides.
  ASSERT_EQ(std::rename(path.c_str(), (root_ + "/moved").c_str()), 0);
  auto [resolved, error] = bookmark::PathFromBookmark(data);
  EXPECT_EQ(resolved, "");
  EXPECT_EQ(error.text(), "The bookmarked item can't be found: No such file or directory.");
}

TEST_F(BookmarkData, DataThatIsNoUsableBookmark) {
  const std::string good = bookmark::CreateBookmark(Make("f"));
  ASSERT_FALSE(good.empty());
  std::string other_version = good;
  // Byte 8 holds the version, and the value set here comes back in the expected message as "(2)".
  other_version[8] = 2;
  std::string longer = good + "x";
  std::string shorter = good.substr(0, good.size() - 1);
  // Path length 3 and path "a/b": a relative path.
  std::string relative = good.substr(0, 28) + std::string("\x03\0\0\0a/b", 7);
  // The first 28 bytes are kept, then come a four-byte length, lowest byte first, and the path
  // from byte 32. The explicit 7 counts 4 length bytes and 3 path bytes; without it the string
  // would end at the first zero byte. The length matches here, so it is the zero inside the path
  // that gets refused.
  std::string with_nul = good.substr(0, 28) + std::string("\x03\0\0\0/\0b", 7);

  const std::pair<std::string, std::string> cases[] = {
      {"", "The data is not bookmark data."},
      {"not a bookmark at all, just text", "The data is not bookmark data."},
      {good.substr(0, 20), "The data is not bookmark data."},
      {"X" + good.substr(1), "The data is not bookmark data."},
      {other_version, "The bookmark data has an unknown version (2)."},
      {longer, "The bookmark data is damaged: its path length does not match."},
      {shorter, "The bookmark data is damaged: its path length does not match."},
      {relative, "The bookmark data is damaged: it holds no absolute path."},
      {with_nul, "The bookmark data is damaged: it holds no absolute path."},
  };
  for (const auto& [data, message] : cases) {
    auto [path, error] = bookmark::PathFromBookmark(data);
    EXPECT_EQ(error.text(), message) << ::testing::PrintToString(data);
    EXPECT_EQ(path, "");
  }
}

// The limit is inclusive: 4294967295, the largest 32-bit value, passes and one more fails. Passing
// the size as a number spares the test from allocating gigabytes.
TEST(BookmarkSize, DataOverFourGibibytesIsTooLarge) {
  EXPECT_FALSE(bookmark::CheckDataSize(0));
  EXPECT_FALSE(bookmark::CheckDataSize(4294967295ULL));
  EXPECT_EQ(bookmark::CheckDataSize(4294967296ULL).text(), "Data is too large");
  EXPECT_EQ(bookmark::CheckDataSize(UINT64_MAX).text(), "Data is too large");
}

TEST_F(BookmarkData, CreatingNeedsAnExistingAbsolutePath) {
  // One error object serves both calls, so the second check also shows that a new failure replaces
  // the earlier text.
  platform::Error error;
  EXPECT_EQ(bookmark::CreateBookmark("relative/path", &error), "");
  EXPECT_EQ(error.text(), "Bookmarks need an absolute path");
  EXPECT_EQ(bookmark::CreateBookmark(root_ + "/missing", &error), "");
  EXPECT_EQ(error.text(), root_ + "/missing: No such file or directory");
}

}  // namespace
