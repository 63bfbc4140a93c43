// The signed package: minisign's own signatures verify with ours, and each fault a package
// can have is refused with its own reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "process/unique_fd.hpp"
#include "update_support.hpp"
#include "updatepackage/minisign.hpp"
#include "updatepackage/package.hpp"
#include "updatepackage/payload.hpp"
#include "updatepackage/pinned_keys.hpp"

namespace {

using namespace updatetest;
using updatepackage::Refusal;

// The suite set-up makes the folder and both key pairs once, and the tests share them through
// static members. Verify pins release_ alone, so stranger_ stands for a key that signs correctly
// but is not known. PinnedKeysTest inherits the static set-up, so googletest runs it again for
// that suite, which gets its own folder and new keys.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder;
    release_ = MakeKeyPair(folder_->path(), "release");
    stranger_ = MakeKeyPair(folder_->path(), "stranger");
  }
  static void TearDownTestSuite() { delete folder_; }

  // Takes the whole text of the public key file, comment line included. The parse result is
  // dereferenced without a check, so the pair must hold a readable key.
  static updatepackage::PinnedKey Pin(const KeyPair& pair, const std::string& name) {
    return {name, *updatepackage::ParsePublicKey(ReadFile(pair.publicKey))};
  }

  // Goes through a real file because VerifyPackage takes a descriptor. Every call overwrites the
  // same "package" file, so a result describes the bytes of the latest call.
  static updatepackage::Verification Verify(const std::string& bytes) {
    fs::path path = *folder_ / "package";
    WriteFile(path, bytes);
    process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return updatepackage::VerifyPackage(fd.get(), {Pin(release_, "Release")});
  }

  static inline ScratchFolder* folder_ = nullptr;
  static inline KeyPair release_, stranger_;
};

// The expected signer is the name given to Pin, which appears nowhere in the package: the name
// comes from the pinned key that matched, not from anything the signer wrote. The other values
// must come back out of the signed comment, with depends split at its comma into two names.
TEST_F(PackageTest, MinisignSignatureVerifiesAndTheSignerIsThePinnedName) {
  std::string payload(100000, 'p');
  updatepackage::Verification result =
      Verify(Assemble(Sign(folder_->path(), release_, payload, Comment("2.0.1-beta+7", payload.size(), "msv=11.4 os=linux arch=aarch64 depends=libqt6core6,zstd")),
                      payload));
  ASSERT_TRUE(result.accepted()) << result.reason;
  EXPECT_EQ(result.signer, "Release");
  EXPECT_EQ(result.info.version, "2.0.1-beta+7");
  EXPECT_EQ(result.info.minimumSystemVersion, "11.4");
  EXPECT_EQ(result.info.system, "linux");
  EXPECT_EQ(result.info.architecture, "aarch64");
  EXPECT_EQ(result.info.size, payload.size());
  EXPECT_EQ(result.info.depends, (std::vector<std::string>{"libqt6core6", "zstd"}));
}

TEST_F(PackageTest, KeyIdReadsAsMinisignPrintsIt) {
  std::string text = ReadFile(release_.publicKey);
  auto key = updatepackage::ParsePublicKey(text);
  ASSERT_TRUE(key);
  // minisign's first line: "untrusted comment: minisign public key <ID>".
  EXPECT_NE(text.find("public key " + updatepackage::KeyIdText(key->keyId) + "\n"), std::string::npos) << text;
}

// The id is stored with its lowest byte first, so the text is built from the last byte back: AF C1
// 61 4C F0 5C 45 0D becomes 0D455CF04C61C1AF, and the leading 0 is dropped.
TEST(KeyIdText, LeadingZerosAreNotPrinted) {
  // One key in sixteen has a zero top digit; the signing tool prints the number without it.
  EXPECT_EQ(updatepackage::KeyIdText({0xAF, 0xC1, 0x61, 0x4C, 0xF0, 0x5C, 0x45, 0x0D}), "D455CF04C61C1AF");
  // Only leading zeros go. With 0x80 as the top byte all sixteen digits are printed, including the
  // fourteen zeros in the middle.
  EXPECT_EQ(updatepackage::KeyIdText({0x01, 0, 0, 0, 0, 0, 0, 0x80}), "8000000000000001");
  // An id of zero must still print one digit rather than an empty text.
  EXPECT_EQ(updatepackage::KeyIdText({}), "0");
}

// Rewrites the key id inside a signature's second line.
std::string WithKeyId(const std::string& package, const updatepackage::KeyId& id) {
  // The signature line is the one right after the untrusted comment, so it starts behind that
  // comment's newline.
  std::size_t lineStart = package.find('\n', package.find("untrusted comment:")) + 1;
  std::size_t lineEnd = package.find('\n', lineStart);
  std::string bytes;
  platform::DecodeBase64(package.substr(lineStart, lineEnd - lineStart), &bytes);
  // In minisign's format the decoded line is two bytes of algorithm, eight bytes of key id, then
  // the signature. Copying from offset 2 changes the id alone. The decoded length stays the same,
  // so the re-encoded line is as long as before and the length given in the package header still
  // fits.
  std::copy(id.begin(), id.end(), bytes.begin() + 2);
  return package.substr(0, lineStart) + platform::EncodeBase64(bytes) + package.substr(lineEnd);
}

// The faults are built from one good package, laid out as magic line, length line, signature and
// payload, so that a case differs from an accepted package in one respect. Comparing the exact
// refusal also fixes which check speaks first when several would fail.
TEST_F(PackageTest, EachFaultIsRefusedWithItsOwnReason) {
  const std::string payload = "payload bytes of a package, long enough to cut";
  const std::string good = MakePackage(folder_->path(), release_, payload);
  // If the text to replace is not found, find returns npos and replace throws std::out_of_range,
  // so a case cannot run by accident on the unchanged package.
  auto replaced = [&](std::string from, std::string to) {
    std::string bytes = good;
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
  };
  std::string flipped = good;
  // The payload is the end of the package and 46 bytes long, so the tenth byte from the end is
  // payload byte 36, the "u" of "enough", which becomes "t". The signature and its comment stay
  // intact, which leaves the payload signature as the one thing that fails.
  flipped[flipped.size() - 10] ^= 1;
  const std::string signedComment = Comment("2.0", payload.size());
  // Some cases pin down an order or a limit. The stranger's package with the pinned id fails both
  // signatures, and the comment's is the one reported. The shell script is 21 bytes, shorter than
  // the 24-byte magic line, yet it is no package because its bytes differ; an empty file or the
  // first 8 magic bytes count as cut off. The length 4097 is refused although 5000 bytes follow,
  // so the limit is what is tested, not the end of the file. "3x5" must not be read as 3.
  struct Case {
    const char* name;
    std::string bytes;
    Refusal refusal;
  } cases[] = {
      {"flipped payload byte", flipped, Refusal::kBadSignature},
      {"edited trusted comment", replaced("version=2.0 ", "version=3.0 "), Refusal::kBadCommentSignature},
      {"signed by a key that is not pinned", MakePackage(folder_->path(), stranger_, payload), Refusal::kUnknownKey},
      {"stranger's signature wearing the pinned key id",
       WithKeyId(MakePackage(folder_->path(), stranger_, payload), Pin(release_, "").key.keyId),
       Refusal::kBadCommentSignature},
      {"cut inside the payload", good.substr(0, good.size() - 5), Refusal::kTruncated},
      {"cut inside the signature", good.substr(0, 100), Refusal::kTruncated},
      {"cut inside the magic line", good.substr(0, 8), Refusal::kTruncated},
      {"bytes after the payload", good + "x", Refusal::kTrailingData},
      {"legacy signature over the whole payload",
       Assemble(Sign(folder_->path(), release_, payload, signedComment, true), payload), Refusal::kUnsupportedAlgorithm},
      {"no magic line", "#!/bin/sh\necho hello\n", Refusal::kNotAPackage},
      {"empty file", "", Refusal::kTruncated},
      {"length line not a number", std::string(updatepackage::kMagicLine) + "3x5\n" + good.substr(good.find('\n', 24) + 1),
       Refusal::kMalformedHeader},
      {"signature length larger than allowed", "ostrel-update-package 1\n4097\n" + std::string(5000, 'a'),
       Refusal::kMalformedHeader},
      {"signature of three lines", Assemble("untrusted comment: x\nAAAA\ntrusted comment: y\n", payload),
       Refusal::kMalformedHeader},
      {"size field missing",
       Assemble(Sign(folder_->path(), release_, payload, "version=2.0 msv=12 os=linux arch=x86_64 depends="), payload),
       Refusal::kMalformedComment},
      {"version given twice",
       Assemble(Sign(folder_->path(), release_, payload, signedComment + " version=9"), payload),
       Refusal::kMalformedComment},
      {"size not a number",
       Assemble(Sign(folder_->path(), release_, payload, Comment("2.0", 0) + "x"), payload),
       Refusal::kMalformedComment},
      {"dependency list with an empty name",
       Assemble(Sign(folder_->path(), release_, payload, Comment("2.0", payload.size(), "msv=12 os=linux arch=x86_64 depends=a,")), payload),
       Refusal::kMalformedComment},
  };
  // A refused package must give a reason and no signer, even where the signature itself was good,
  // as with bytes added after the payload.
  for (const Case& c : cases) {
    updatepackage::Verification result = Verify(c.bytes);
    EXPECT_EQ(result.refusal, c.refusal) << c.name << ": " << result.reason;
    EXPECT_FALSE(result.reason.empty()) << c.name;
    EXPECT_TRUE(result.signer.empty()) << c.name;
  }
}

// These packages are properly signed, so the version is the only ground for refusal. The length
// limit lies between the two lists: 64 characters pass and 65 do not. "." and ".." are refused as
// whole names, while "..1" passes, so leading dots alone are no fault. An empty version counts as
// unsafe, not as a malformed comment.
TEST_F(PackageTest, OnlyVersionsThatCanNameAFolderAreAccepted) {
  const std::string payload = "x";
  for (const std::string& version : std::vector<std::string>{"..", ".", "", "a/b", "2.0;rm", "2.0\\x", std::string(65, '1'), "2.0%2f", "2.0\t"}) {
    updatepackage::Verification result = Verify(MakePackage(folder_->path(), release_, payload, version));
    EXPECT_EQ(result.refusal, Refusal::kUnsafeVersion) << "'" << version << "': " << result.reason;
  }
  for (const std::string& version : std::vector<std::string>{"2", "2.0.1~rc1", "10.0+build.3", std::string(64, '9'), "..1"}) {
    updatepackage::Verification result = Verify(MakePackage(folder_->path(), release_, payload, version));
    EXPECT_TRUE(result.accepted()) << "'" << version << "': " << result.reason;
  }
}

TEST_F(PackageTest, AFolderIsNoPackage) {
  // Opening a folder for reading succeeds, so the refusal has to come from VerifyPackage. It must
  // be kUnreadable and not kTruncated, which is what an empty file gets.
  process::UniqueFd fd(::open(folder_->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(updatepackage::VerifyPackage(fd.get(), {Pin(release_, "Release")}).refusal, Refusal::kUnreadable);
}

// The members are public because the case lambdas reach them through a PinnedKeysTest reference.
// The class a TEST_F generates derives from this one and could not use protected members through a
// reference to its base.
class PinnedKeysTest : public PackageTest {
 public:
  // Leaves an empty key folder whatever was there before, so a test can call it again between
  // cases. The mode is set explicitly because create_directory is subject to the umask: with umask
  // 002 the folder would be 0775, which the loader refuses.
  void SetUp() override {
    keys_ = folder_->path() / "keys";
    fs::remove_all(keys_);
    fs::create_directory(keys_);
    fs::permissions(keys_, fs::perms(0755));
  }
  // The copied file gets an explicit mode, so whether the loader accepts it does not depend on the
  // mode minisign gave the original.
  void Add(const KeyPair& pair, const std::string& file, int mode = 0644) {
    fs::copy_file(pair.publicKey, keys_ / file);
    fs::permissions(keys_ / file, fs::perms(mode));
  }
  fs::path keys_;
};

// The key added first is expected second: the list is ordered by name, not by when or how the
// folder yields its files. The name is the file name without ".pub", spaces kept.
TEST_F(PinnedKeysTest, KeysAreNamedAfterTheirFiles) {
  Add(release_, "Ostrel Release.pub");
  Add(stranger_, "Backup 2.pub");
  // A file without the .pub ending is passed over and does not make the load fail, unlike a .pub
  // file that holds no key.
  WriteFile(keys_ / "README", "not a key");
  std::vector<updatepackage::PinnedKey> keys;
  std::string error;
  ASSERT_TRUE(updatepackage::LoadPinnedKeys(keys_.string(), &keys, &error)) << error;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "Backup 2");
  EXPECT_EQ(keys[1].name, "Ostrel Release");
}

// One bad entry rejects the whole folder: in the case of the same key twice each file would load
// alone, yet nothing is pinned. The link points to a valid key, so being a link is what is
// refused.
TEST_F(PinnedKeysTest, AnUntrustworthyFolderPinsNothing) {
  struct Case {
    const char* name;
    std::function<void(PinnedKeysTest&)> arrange;
  } cases[] = {
      {"folder writable by the group", [](PinnedKeysTest& t) { t.Add(release_, "a.pub"); fs::permissions(t.keys_, fs::perms(0775)); }},
      {"key writable by others", [](PinnedKeysTest& t) { t.Add(release_, "a.pub", 0646); }},
      {"key is a symbolic link", [](PinnedKeysTest& t) { fs::create_symlink(release_.publicKey, t.keys_ / "a.pub"); }},
      {"the same key twice", [](PinnedKeysTest& t) { t.Add(release_, "a.pub"); t.Add(release_, "b.pub"); }},
      {"a hidden name", [](PinnedKeysTest& t) { t.Add(release_, ".a.pub"); }},
      {"not a key", [](PinnedKeysTest& t) { WriteFile(t.keys_ / "a.pub", "untrusted comment: x\nnot base64\n"); }},
      {"a secret key", [](PinnedKeysTest& t) { fs::copy_file(release_.secretKey, t.keys_ / "a.pub"); }},
  };
  for (const Case& c : cases) {
    // Clears what the previous case arranged. remove_all deletes a symbolic link without following
    // it, so the release key that the later cases copy survives the link case.
    SetUp();
    c.arrange(*this);
    std::vector<updatepackage::PinnedKey> keys;
    std::string error;
    EXPECT_FALSE(updatepackage::LoadPinnedKeys(keys_.string(), &keys, &error)) << c.name;
    EXPECT_TRUE(keys.empty()) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  std::vector<updatepackage::PinnedKey> keys;
  std::string error;
  EXPECT_FALSE(updatepackage::LoadPinnedKeys((folder_->path() / "missing").string(), &keys, &error));
}

// make-update-package builds a package that verifies and whose payload is the tree.
TEST_F(PackageTest, ScriptPackagesATreeWhosePayloadReadsBack) {
  ScratchFolder work;
  fs::create_directories(work / "tree/bin");
  fs::create_directories(work / "tree/share/ostrel");
  // Larger than the 8192-byte read buffer below, so the content must be put together from at least
  // 37 reads.
  WriteFile(work / "tree/bin/Ostrel", std::string(300000, 'b'));
  fs::permissions(work / "tree/bin/Ostrel", fs::perms(0755));
  WriteFile(work / "tree/share/ostrel/readme.txt", "hello");
  fs::path output = work / "update.pkg";
  ProgramRun run = RunProgram({SourceDirectory() + "/scripts/make-update-package", "--tree", (work / "tree").string(),
                        "--version", "2.1", "--minimum-system", "12", "--key", release_.secretKey.string(),
                        "--depends", "zstd", "--output", output.string()});
  ASSERT_EQ(run.status, 0);

  process::UniqueFd fd(::open(output.c_str(), O_RDONLY | O_CLOEXEC));
  updatepackage::Verification result = updatepackage::VerifyPackage(fd.get(), {Pin(release_, "Release")});
  ASSERT_TRUE(result.accepted()) << result.reason;
  EXPECT_EQ(result.info.version, "2.1");
  EXPECT_EQ(result.info.depends, std::vector<std::string>{"zstd"});

  std::string error;
  // Reading starts at the offset the verification reported, on the same descriptor, so the header
  // and signature are skipped and the payload comes from the file that was just verified.
  auto reader = updatepackage::PayloadReader::Open(fd.get(), result.payloadOffset, &error);
  ASSERT_TRUE(reader) << error;
  std::map<std::string, std::pair<updatepackage::PayloadEntry, std::string>> entries;
  // Next yields nothing both at the end and on failure, and the inner loop stops at zero as well
  // as at a negative count. The check of error after the loop is what tells a complete read from a
  // broken one.
  while (auto entry = reader->Next(&error)) {
    std::string data;
    char buffer[8192];
    for (ssize_t n; (n = reader->Read(buffer, sizeof buffer, &error)) > 0;) data.append(buffer, static_cast<std::size_t>(n));
    entries[entry->path] = {*entry, data};
  }
  ASSERT_TRUE(error.empty()) << error;
  // Asserted first because operator[] would quietly insert an empty entry for a missing path.
  // Paths start with "./", and a folder's path ends in a slash.
  ASSERT_TRUE(entries.count("./bin/Ostrel"));
  EXPECT_EQ(entries["./bin/Ostrel"].first.type, updatepackage::PayloadEntry::Type::kRegular);
  // The mask keeps the permission, set-id and sticky bits and drops any file type bits.
  EXPECT_EQ(entries["./bin/Ostrel"].first.mode & 07777, 0755u);
  EXPECT_EQ(entries["./bin/Ostrel"].second, std::string(300000, 'b'));
  EXPECT_EQ(entries["./share/ostrel/readme.txt"].second, "hello");
  EXPECT_EQ(entries["./share/ostrel/"].first.type, updatepackage::PayloadEntry::Type::kDirectory);
}

TEST_F(PackageTest, ScriptRefusesWhatTheVerifierWouldRefuse) {
  ScratchFolder work;
  fs::create_directories(work / "tree");
  fs::create_symlink("/etc/passwd", work / "tree/link");
  // An empty tree without links, so in the two cases that use it the version is the only thing to
  // refuse.
  fs::create_directories(work / "plain");
  struct Case {
    const char* name;
    std::string tree;
    std::string version;
  } cases[] = {
      {"a tree with a link", (work / "tree").string(), "2.0"},
      {"an unsafe version", (work / "plain").string(), ".."},
      {"a version with a slash", (work / "plain").string(), "2/0"},
  };
  // The cases share one output path. A package left behind by one would also fail the check for
  // those after it.
  for (const Case& c : cases) {
    ProgramRun run = RunProgram({SourceDirectory() + "/scripts/make-update-package", "--tree", c.tree, "--version", c.version,
                          "--minimum-system", "12", "--key", release_.secretKey.string(), "--output",
                          (work / "out.pkg").string()});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_FALSE(fs::exists(work / "out.pkg")) << c.name;
  }
}

// A plain tar (no zstd) inside a validly signed package is still no payload.
TEST_F(PackageTest, PayloadMustBeZstdCompressedTar) {
  ScratchFolder work;
  fs::create_directories(work / "tree");
  WriteFile(work / "tree/a", "a");
  ASSERT_EQ(RunProgram({"/usr/bin/tar", "--create", "--file", (work / "plain.tar").string(), "--directory",
                        (work / "tree").string(), "."})
                .status,
            0);
  // Both payloads are properly signed, so verification accepts them: it vouches for who signed the
  // bytes, not for their format. The format is the reader's to check.
  for (const std::string& payload : {ReadFile(work / "plain.tar"), std::string("not an archive at all")}) {
    WriteFile(work / "p.pkg", MakePackage(work.path(), release_, payload));
    process::UniqueFd fd(::open((work / "p.pkg").c_str(), O_RDONLY | O_CLOEXEC));
    updatepackage::Verification result = updatepackage::VerifyPackage(fd.get(), {Pin(release_, "Release")});
    ASSERT_TRUE(result.accepted()) << result.reason;
    std::string error;
    auto reader = updatepackage::PayloadReader::Open(fd.get(), result.payloadOffset, &error);
    // The reader may notice the wrong format when it opens or at the first entry. Either is fine
    // as long as no entry comes out and error is filled in.
    if (reader) {
      EXPECT_FALSE(reader->Next(&error));
    }
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
