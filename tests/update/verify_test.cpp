// The verify service's object: the real assessment tool on good, tampered, unsigned and
// unreadable packages, and stand-in tools for each way an answer can go wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "RVIsolatedVerify/RVIsolatedVerify.hpp"
#include "update_support.hpp"

namespace {

using namespace updatetest;
using namespace std::chrono_literals;

// Asks the verify object about one package at a time and compares the single reply, which is
// either an originator or an error. The suite prepares a real assessment tool with one pinned key,
// plus a good, a tampered and an unsigned package. Where the tool's own behaviour matters,
// FakeTool writes a shell script that takes its place. Verify makes the call and checks the rules
// that hold for each reply, so the tests compare only the values.
struct Outcome {
  QString originator;
  foundation::Error error;
};

// Expects the reply before verifyPackageAtURL returns: the object is a temporary that ends with
// the statement, and the replies are counted right after it. No event loop is involved.
Outcome Verify(const QString& tool, const fs::path& package, std::chrono::milliseconds timeout = 30s) {
  Outcome outcome;
  int replies = 0;
  RVIsolatedVerify(tool, timeout).verifyPackageAtURL(QUrl::fromLocalFile(QString::fromStdString(package.string())),
                                                     [&](const QString& originator, const foundation::Error& error) {
                                                       ++replies;
                                                       outcome = {originator, error};
                                                     });
  EXPECT_EQ(replies, 1);
  // Exactly one of the two must be null: an accepted package has an originator and no error, a
  // refused one the reverse.
  EXPECT_NE(outcome.originator.isNull(), outcome.error.isNull());
  return outcome;
}

class VerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder;
    KeyPair release = MakeKeyPair(folder_->path(), "release");
    // MakeAssessTree returns the path of the copied tool. The name given to the key is the
    // originator expected for packages signed with it.
    tool_ = QString::fromStdString(MakeAssessTree(*folder_ / "tree", {{"Ostrel Release", release}}).string());
    WriteFile(*folder_ / "good.pkg", MakePackage(folder_->path(), release, "payload"));
    std::string tampered = ReadFile(*folder_ / "good.pkg");
    // Flips one bit in the last byte, which belongs to the payload: "payload" ends as "payloaD".
    // The length stays the same, so the size in the signed comment still fits and only the content
    // is wrong.
    tampered.back() ^= 0x20;
    WriteFile(*folder_ / "tampered.pkg", tampered);
    fs::create_directories(*folder_ / "tree-to-pack");
    WriteFile(*folder_ / "tree-to-pack/file", "x");
    // An ordinary compressed archive with neither package header nor signature.
    RunProgram({"/usr/bin/tar", "--create", "--zstd", "--file", (*folder_ / "unsigned.pkg").string(), "--directory",
                (*folder_ / "tree-to-pack").string(), "."});
  }
  static void TearDownTestSuite() { delete folder_; }

  // A stand-in assessment tool: a shell script.
  static QString FakeTool(const std::string& name, const std::string& script) {
    // A second script with the same name replaces the first, so a caller must be done with one
    // before it writes the next.
    fs::path path = *folder_ / name;
    WriteFile(path, "#!/bin/sh\n" + script + "\n");
    fs::permissions(path, fs::perms(0755));
    return QString::fromStdString(path.string());
  }

  // Shared by the suite; the tests read the prepared packages and add files under other names.
  static inline ScratchFolder* folder_ = nullptr;
  static inline QString tool_;
};

TEST_F(VerifyTest, AssessmentOfRealPackages) {
  Outcome good = Verify(tool_, *folder_ / "good.pkg");
  EXPECT_TRUE(good.error.isNull()) << good.error.text().toStdString();
  EXPECT_EQ(good.originator, "Ostrel Release");

  // Changed, unsigned, absent, and a folder in place of a file: all four give the same code, so a
  // caller cannot tell them apart by it.
  for (const char* package : {"tampered.pkg", "unsigned.pkg", "missing.pkg", "."}) {
    Outcome outcome = Verify(tool_, *folder_ / package);
    EXPECT_EQ(outcome.error.domain(), kRVOSStatusErrorDomain) << package;
    EXPECT_EQ(outcome.error.code(), -67585) << package;
  }
}

TEST_F(VerifyTest, ToolRunsWithExactArgumentsEnvironmentAndThePackageAsDescriptorThree) {
  fs::path record = *folder_ / "record";
  // The braces send the arguments, the environment and the bytes of descriptor 3 into the record
  // file, so standard output carries only the JSON answer. "$@" in quotes keeps each argument
  // whole, one per line.
  QString tool = FakeTool("recording", "{ for a in \"$@\"; do echo \"arg:$a\"; done; env | sort; cat /dev/fd/3; } > '" +
                                           record.string() + "'\necho '{\"assessment:verdict\":true,\"assessment:originator\":\"Me\"}'");
  ::setenv("OSTREL_SHOULD_NOT_PASS", "1", 1);
  Outcome outcome = Verify(tool, *folder_ / "good.pkg");
  EXPECT_EQ(outcome.originator, "Me");
  std::string seen = ReadFile(record);
  std::string expected = "arg:--assess\narg:--verbose\narg:--verbose\narg:--raw\narg:--type\narg:install\narg:/dev/fd/3\n";
  // Only the start is compared, because the environment and the package follow in the same file.
  EXPECT_EQ(seen.substr(0, expected.size()), expected);
  EXPECT_EQ(seen.find("OSTREL_SHOULD_NOT_PASS"), std::string::npos) << seen;
  // The list is sorted, so the two variables must stand on neighbouring lines; one passed on with
  // a name between LC_ALL and PATH would fail this.
  EXPECT_NE(seen.find("LC_ALL=C.UTF-8\nPATH=/usr/bin:/bin\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(ReadFile(*folder_ / "good.pkg")), std::string::npos) << "the package is descriptor 3";
}

TEST_F(VerifyTest, EachWayAnAnswerGoesWrong) {
  // The cases follow an answer through its stages. A bad exit wins over the output: the first
  // script prints a true verdict, yet status 3 refuses it. Output that does not parse gives the
  // "json" domain, a wrong shape or type gives -909, and a proper false verdict gives -67688. A
  // verdict of 1 is not taken as true. Endless output is also refused, so the call must not wait
  // for it to end.
  struct Case {
    const char* name;
    std::string script;
    QString domain;
    // -1 means that the code is not compared.
    qint64 code;
    QString description;  // empty: not checked
  } cases[] = {
      {"refused with a status", "echo '{\"assessment:verdict\":true,\"assessment:originator\":\"X\"}'; exit 3", "osstatus", -67585, ""},
      {"killed by a signal", "kill -9 $$", "osstatus", -67585, ""},
      {"a false verdict", "echo '{\"assessment:verdict\":false,\"assessment:originator\":\"X\"}'", "osstatus", -67688, ""},
      {"a verdict that is a number", "echo '{\"assessment:verdict\":1,\"assessment:originator\":\"X\"}'", "osstatus", -909,
       "[verify] ostrel-assess: verdict must be a boolean"},
      {"no verdict", "echo '{\"assessment:originator\":\"X\"}'", "osstatus", -909, "[verify] ostrel-assess: verdict must be a boolean"},
      {"a verdict that is text", "echo '{\"assessment:verdict\":\"true\"}'", "osstatus", -909, ""},
      {"an array", "echo '[true]'", "osstatus", -909, "[verify] ostrel-assess: root must be a dictionary"},
      {"an originator that is not text", "echo '{\"assessment:verdict\":true,\"assessment:originator\":7}'", "osstatus", -909,
       "[verify] ostrel-assess: originator must be a string"},
      {"not JSON", "echo 'verdict: yes'", "json", -1, ""},
      {"no output", "exit 0", "json", -1, ""},
      {"output without end", "exec yes '{}'", "osstatus", -67585, ""},
  };
  for (const Case& c : cases) {
    // Each case rewrites the same file; the previous run is over, because Verify returns only
    // after the reply.
    Outcome outcome = Verify(FakeTool("tool", c.script), *folder_ / "good.pkg");
    EXPECT_EQ(outcome.error.domain(), c.domain) << c.name;
    if (c.code != -1) {
      EXPECT_EQ(outcome.error.code(), c.code) << c.name;
    }
    if (!c.description.isEmpty()) {
      EXPECT_EQ(outcome.error.localizedDescription(), c.description) << c.name;
    }
  }
}

TEST_F(VerifyTest, AToolThatNeverAnswersIsStoppedAtTheDeadline) {
  // exec turns the shell into sleep, so the process that was started is the one to be stopped. The
  // reply must come from the 300 ms limit, as the script would stay silent for 60 seconds.
  Outcome outcome = Verify(FakeTool("silent", "exec sleep 60"), *folder_ / "good.pkg", 300ms);
  EXPECT_EQ(outcome.error.code(), -67585);
}

TEST_F(VerifyTest, OnlyALocalFileAndAnAbsoluteToolAreUsed) {
  Outcome outcome;
  // Called directly because Verify turns its argument into a file address, and this case needs a
  // remote one.
  RVIsolatedVerify(tool_).verifyPackageAtURL(QUrl("https://updates.example.invalid/good.pkg"),
                                             [&](const QString& o, const foundation::Error& e) { outcome = {o, e}; });
  EXPECT_EQ(outcome.error.code(), -67585);
  // A bare program name is refused even though the package is good, so the tool is not searched
  // for by name.
  outcome = Verify("ostrel-assess", *folder_ / "good.pkg");
  EXPECT_EQ(outcome.error.code(), -67585);
}

}  // namespace
