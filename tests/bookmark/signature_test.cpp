/*
 * Checks the signatures put on bookmarks and on their settings, and the key file they are made
 * with. The signing tests use fixed 32-byte keys and change one input at a time: the data, the tag
 * or the key. The key tests work on real files, because permissions, file type and several
 * processes starting at once decide whether a key is made, read again or refused.
 */
#include "bookmark/signature.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bookmark/bookmark.hpp"

namespace {

// Gives each test a folder of its own, which serves both as an item to bookmark and as the place
// for key files, so no test meets a key left by another.
class BookmarkSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-signature-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
};

TEST_F(BookmarkSignature, OnlyTheSignersKeyAndTheUnchangedBookmarkVerify) {
  const std::string key(32, 'k'), otherKey(32, 'o');
  const std::string bookmark = bookmark::CreateBookmark(root_);
  ASSERT_FALSE(bookmark.empty());
  // The signature is appended: the signed data begins with the unchanged bookmark, which is why
  // the cases below can cut it off at bookmark.size().
  const std::string signed_ = bookmark::SignBookmark(bookmark, key);

  auto checked = bookmark::CheckBookmark(signed_, key);
  EXPECT_TRUE(checked.verified);
  EXPECT_EQ(checked.bookmark, bookmark) << "the bookmark comes back without its signature";
  EXPECT_EQ(bookmark::ResolveBookmark(checked.bookmark).path, root_);

  // Checking never hides the bookmark when it fails: the caller gets the bytes back with verified
  // false and must look at that flag before relying on them.
  struct Case {
    const char* what;
    std::string data;
    std::string key;
    std::string bookmark;  // what comes back as the bookmark
  };
  std::string edited = signed_;
  // The path starts at byte 32, so byte 40 is its ninth character. Flipping one bit leaves the
  // length and layout intact, so the signature alone can reveal the change.
  edited[40] ^= 1;  // a byte of the path
  std::string otherTag = signed_;
  otherTag.back() ^= 1;
  const std::string etc = bookmark::CreateBookmark("/etc");
  // Where a signature is present, even a wrong one, it is cut off; where none is recognised, the
  // input comes back whole. The edited case therefore expects the edited bytes, not the original
  // bookmark.
  const std::vector<Case> cases = {
      {"another person's key", signed_, otherKey, bookmark},
      {"no key", signed_, "", bookmark},
      {"an edited bookmark", edited, key, edited.substr(0, bookmark.size())},
      {"an edited signature", otherTag, key, bookmark},
      {"no signature (saved before signing)", bookmark, key, bookmark},
      {"another bookmark under this signature",
       etc + signed_.substr(bookmark.size()), key, etc},
      {"too short for a signature", "OSTRELSG", key, "OSTRELSG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = bookmark::CheckBookmark(c.data, c.key);
    EXPECT_FALSE(result.verified);
    EXPECT_EQ(result.bookmark, c.bookmark);
  }
}

TEST_F(BookmarkSignature, SettingsAreBoundToOneBookmarkUnderOneKey) {
  const std::string key(32, 'k'), otherKey(32, 'o');
  const std::string bookmark = bookmark::CreateBookmark(root_);
  const std::string etc = bookmark::CreateBookmark("/etc");
  const std::string settings = "reach=0;passwords=on";
  // The tag covers the bookmark and the settings together and is returned separately, 32 bytes
  // long, so the caller has to store it beside them. An empty key gives an empty tag.
  const std::string tag = bookmark::SignSettings(bookmark, settings, key);
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_TRUE(bookmark::CheckSettings(bookmark, settings, tag, key));
  EXPECT_TRUE(bookmark::SignSettings(bookmark, settings, "").empty());
  // The folder's own signature is no settings tag, nor the other way round.
  const std::string folderTag = bookmark::SignBookmark(bookmark, key).substr(bookmark.size() + 8);

  struct Case {
    const char* what;
    std::string bookmark, settings, tag, key;
  };
  // In the case of moved bytes, bookmark + "r" followed by "each=0;..." joins to the same bytes as
  // the signed pair. A tag over the plain joined text would match, so the place of the split has
  // to count as well.
  const std::vector<Case> cases = {
      {"looser settings", bookmark, "reach=2;passwords=off", tag, key},
      {"another folder", etc, settings, tag, key},
      // The same bytes split elsewhere between the bookmark and the settings.
      {"bytes moved from the settings to the bookmark", bookmark + "r", settings.substr(1), tag, key},
      {"another person's key", bookmark, settings, tag, otherKey},
      {"no key", bookmark, settings, tag, ""},
      {"a truncated tag", bookmark, settings, tag.substr(0, 31), key},
      {"a padded tag", bookmark, settings, tag + "x", key},
      {"the folder's signature", bookmark, settings, folderTag, key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(bookmark::CheckSettings(c.bookmark, c.settings, c.tag, c.key));
  }
}

TEST_F(BookmarkSignature, TheKeyIsMadeOncePrivatelyAndThenKept) {
  // Neither config nor ostrel exists yet, so the call has to make both folders before it can write
  // the key.
  const std::string path = root_ + "/config/ostrel/bookmark-signing-key";
  auto [key, error] = bookmark::LoadOrCreateSigningKey(path);
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(key.size(), bookmark::kSigningKeySize);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask keeps the nine permission bits and drops the file type, which st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/config/ostrel").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(bookmark::LoadOrCreateSigningKey(path).first, key) << "read again, not made again";
  // Nothing but the key is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/config/ostrel"), {}), 1);
}

// Starts eight processes that race to make one key file. A process that kept its own key after
// losing the race would sign with a key nobody else can check.
TEST_F(BookmarkSignature, ProgramsMakingTheKeyAtOnceAllGetTheSameKey) {
  const std::string path = root_ + "/bookmark-signing-key";
  constexpr int kPrograms = 8;
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kPrograms; ++i) {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit. Returning instead would run the rest of the test and then
    // TearDown, which deletes the folder the other processes are still using.
    if (child == 0) {
      ::close(pipe[0]);
      auto [key, error] = bookmark::LoadOrCreateSigningKey(path);
      if (error || ::write(pipe[1], key.data(), key.size()) != ssize_t(key.size())) ::_exit(1);
      ::_exit(0);
    }
    ::close(pipe[1]);
    // The parent has closed its write end before the next fork, so no later child inherits it. If
    // a child fails, its pipe simply ends and the read below returns 0 instead of blocking.
    children.emplace_back(child, pipe[0]);
  }
  std::set<std::string> keys;
  // Reading starts after the last fork, so the children are not made to take turns. A key is small
  // enough for a pipe to pass it in one piece, so one read is enough.
  for (auto [child, fd] : children) {
    std::string key(bookmark::kSigningKeySize, '\0');
    EXPECT_EQ(::read(fd, key.data(), key.size()), ssize_t(key.size()));
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 1u);
  // A later call in the parent must find the same key, which shows that the agreed key is the one
  // left on disk.
  EXPECT_EQ(keys.count(bookmark::LoadOrCreateSigningKey(path).first), 1u);
}

TEST_F(BookmarkSignature, AKeyOthersCouldReadOrADamagedKeyIsNotUsed) {
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
  };
  // The first two keys have the right length and a wrong mode, the last two a right mode and a
  // length one off 32, so each case has a single reason to be refused.
  const std::vector<Case> cases = {
      {"readable by others", std::string(32, 'k'), 0644},
      {"writable by the group", std::string(32, 'k'), 0620},
      {"too short", std::string(31, 'k'), 0600},
      {"too long", std::string(33, 'k'), 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = root_ + "/key";
    std::filesystem::remove(path);
    std::ofstream(path) << c.content;
    // The mode is set explicitly because the one a new file gets depends on the umask of whoever
    // runs the test.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto [key, error] = bookmark::LoadOrCreateSigningKey(path);
    EXPECT_TRUE(error);
    EXPECT_TRUE(key.empty());
  }
  // A folder in place of the key, and a link to a key, are refused too.
  std::filesystem::create_directory(root_ + "/folder-key");
  EXPECT_TRUE(bookmark::LoadOrCreateSigningKey(root_ + "/folder-key").second);
  // This key would be accepted under its own name, with 32 bytes and mode 0600, so the link is the
  // sole reason for the refusal below.
  std::ofstream(root_ + "/real-key") << std::string(32, 'k');
  ::chmod((root_ + "/real-key").c_str(), 0600);
  std::filesystem::create_symlink(root_ + "/real-key", root_ + "/linked-key");
  EXPECT_TRUE(bookmark::LoadOrCreateSigningKey(root_ + "/linked-key").second);
}

}  // namespace
