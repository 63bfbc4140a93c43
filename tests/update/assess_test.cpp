// ostrel-assess as a program: the verdict object, the originator from the pinned key's
// name only, a package passed as a descriptor, and its exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "process/unique_fd.hpp"
#include "update_support.hpp"

namespace {

using namespace updatetest;

// The key pairs, the tool's tree and the packages are made once for the suite and the tests only
// read them; the test that has to alter a tree builds its own.
class AssessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder;
    release_ = MakeKeyPair(folder_->path(), "release");
    // Only the release key goes into the tool's tree, so a package signed with this one carries a
    // proper signature by a key the tool does not know.
    stranger_ = MakeKeyPair(folder_->path(), "stranger");
    tool_ = MakeAssessTree(folder_->path() / "tree", {{"Ostrel Release", release_}}).string();
    const std::string payload = "a payload";
    // The untrusted comment claims another signer; nothing of it may reach the verdict.
    WriteFile(*folder_ / "good.pkg",
              Assemble(Sign(folder_->path(), release_, payload, Comment("2.0", payload.size()), false,
                            "signed by Somebody Else"),
                       payload));
    std::string tampered = ReadFile(*folder_ / "good.pkg");
    // Flipping the lowest bit changes the byte whatever its value and keeps the length the same.
    tampered.back() ^= 1;
    WriteFile(*folder_ / "tampered.pkg", tampered);
    WriteFile(*folder_ / "stranger.pkg", MakePackage(folder_->path(), stranger_, payload));
  }
  static void TearDownTestSuite() { delete folder_; }

  static std::vector<std::string> Arguments(const std::string& package) {
    return {tool_, "--assess", "--verbose", "--verbose", "--raw", "--type", "install", package};
  }

  static inline ScratchFolder* folder_ = nullptr;
  static inline KeyPair release_, stranger_;
  static inline std::string tool_;
};

TEST_F(AssessTest, VerdictForEachPackage) {
  // Status 3 is shared by the three refusals here, so only the refusal string tells them apart; it
  // is null for the accepted package, where it is not read.
  struct Case {
    const char* package;
    int status;
    bool verdict;
    const char* refusal;
  } cases[] = {
      {"good.pkg", 0, true, nullptr},
      {"tampered.pkg", 3, false, "bad-signature"},
      {"stranger.pkg", 3, false, "unknown-key"},
      {"missing.pkg", 3, false, "unreadable"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunProgram(Arguments((*folder_ / c.package).string()));
    EXPECT_EQ(run.status, c.status) << c.package;
    boost::json::object out = boost::json::parse(run.output).as_object();
    ASSERT_TRUE(out.at("assessment:verdict").is_bool()) << run.output;
    EXPECT_EQ(out.at("assessment:verdict").as_bool(), c.verdict) << c.package;
    if (c.verdict) {
      EXPECT_EQ(out.at("assessment:originator").as_string(), "Ostrel Release");
    } else {
      EXPECT_FALSE(out.contains("assessment:originator")) << run.output;
      EXPECT_EQ(out.at("assessment:refusal").as_string(), c.refusal) << run.output;
    }
  }
}

TEST_F(AssessTest, PackageOpenOnADescriptor) {
  // O_CLOEXEC keeps the child from inheriting the descriptor by itself. It gets it through
  // RunProgram's second argument, as number 3, the first after the standard streams.
  process::UniqueFd fd(::open((*folder_ / "good.pkg").c_str(), O_RDONLY | O_CLOEXEC));
  ProgramRun run = RunProgram(Arguments("/dev/fd/3"), {fd.get()});
  EXPECT_EQ(run.status, 0) << run.output;
  // Compared as a whole, which also fixes the key order, the lack of spaces and the closing
  // newline.
  EXPECT_EQ(run.output, "{\"assessment:verdict\":true,\"assessment:originator\":\"Ostrel Release\"}\n");
  // A descriptor the caller did not pass is no package.
  run = RunProgram(Arguments("/dev/fd/7"));
  // The command line is well formed, so this is a refusal with 3 and not a mistake with 2.
  EXPECT_EQ(run.status, 3) << run.output;
}

TEST_F(AssessTest, CommandLineMistakesExitWithTwo) {
  std::string package = (*folder_ / "good.pkg").string();
  // One mistake per line: no --type, a type other than install, no --assess, no package, two
  // packages, an option that is not accepted, and --type without its value.
  std::vector<std::vector<std::string>> lines = {
      {tool_, "--assess", package},
      {tool_, "--assess", "--type", "execute", package},
      {tool_, "--type", "install", package},
      {tool_, "--assess", "--type", "install"},
      {tool_, "--assess", "--type", "install", package, package},
      {tool_, "--assess", "--type", "install", "--continue", package},
      {tool_, "--assess", "--type"},
  };
  for (const auto& line : lines) {
    ProgramRun run = RunProgram(line);
    EXPECT_EQ(run.status, 2) << line.size();
    // No verdict object is printed, so a mistake cannot be read as a judgement of the package.
    EXPECT_EQ(run.output, "");
  }
}

TEST_F(AssessTest, KeysOthersCouldWriteTrustNothing) {
  ScratchFolder work;
  std::string tool = MakeAssessTree(work / "tree", {{"Ostrel Release", release_}}).string();
  // 0777 lets group and others write to the key folder. The tool then exits with 1, although the
  // package is good and its key is present, and still prints a false verdict.
  fs::permissions(work / "tree/share/ostrel/update-keys", fs::perms(0777));
  ProgramRun run = RunProgram({tool, "--assess", "--type", "install", (*folder_ / "good.pkg").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(boost::json::parse(run.output).as_object().at("assessment:verdict").as_bool());
  // With no keys at all nothing is accepted either.
  fs::permissions(work / "tree/share/ostrel/update-keys", fs::perms(0755));
  // The permissions are narrowed before this run, so that it tests the empty key folder and ends
  // with 3 instead of 1.
  fs::remove(work / "tree/share/ostrel/update-keys/Ostrel Release.pub");
  run = RunProgram({tool, "--assess", "--type", "install", (*folder_ / "good.pkg").string()});
  EXPECT_EQ(run.status, 3);
}

}  // namespace
