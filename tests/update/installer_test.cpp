// The installer program as the install tool runs it (as root here): packages made from
// small trees, installed into a scratch versions/current/previous layout.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "process/line_splitter.hpp"
#include "update_support.hpp"

namespace {

using namespace updatetest;

std::string Machine() {
  utsname name{};
  ::uname(&name);
  return name.machine;
}

class InstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new ScratchFolder;
    release_ = MakeKeyPair(keys_->path(), "release");
    stranger_ = MakeKeyPair(keys_->path(), "stranger");
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    // The self-test runs as an unprivileged user, who must reach the tree.
    fs::permissions(folder_.path(), fs::perms(0755));
    fs::path helpers = folder_ / "tool/lib/ostrel";
    fs::create_directories(helpers);
    fs::create_directories(folder_ / "tool/share/ostrel/update-keys");
    fs::copy_file(BuildDirectory() + "/lib/ostrel/ostrel-install", helpers / "ostrel-install");
    fs::copy_file(release_.publicKey, folder_ / "tool/share/ostrel/update-keys/Ostrel Release.pub");
    installer_ = (helpers / "ostrel-install").string();
    root_ = folder_ / "opt";
    state_ = folder_ / "state";
  }

  // A package of a payload of `kind` for `version`, signed by `key` for `system`/`arch`, the
  // minimum system version `msv` and the Debian packages `depends`.
  std::string Package(const std::string& kind, const std::string& version, const KeyPair* key = nullptr,
                      const std::string& target = "os=linux arch=" + Machine(), const std::string& msv = "12",
                      const std::string& depends = "") {
    fs::path payloadFile = folder_ / "payload.tar.zst";
    RunProgram({"/usr/bin/python3", SourceDirectory() + "/tests/update/make_payload.py", payloadFile.string(), kind,
                "v" + version});
    std::string payload = ReadFile(payloadFile);
    std::string signature = Sign(folder_.path(), key ? *key : release_, payload,
                                 Comment(version, payload.size(), "msv=" + msv + " " + target + " depends=" + depends));
    fs::path package = folder_ / ("package-" + std::to_string(++packages_));
    WriteFile(package, Assemble(signature, payload));
    return package.string();
  }

  struct Run {
    int status = -1;
    std::vector<std::string> lines;
  };
  // Runs the installer with `package` as its descriptor 3; `onLine` may kill it.
  Run Install(const std::string& package, const std::function<bool(const std::string&, process::Child&)>& onLine = {}) {
    process::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    return Start({"install", "--package-fd", "3"}, fd.get(), onLine);
  }
  // The same, for a caller that announced `version`.
  Run InstallAnnounced(const std::string& package, const std::string& version) {
    process::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    return Start({"install", "--package-fd", "3", "--version", version}, fd.get(), {});
  }
  Run Rollback() { return Start({"rollback"}, -1, {}); }

  Run Start(std::vector<std::string> arguments, int fd,
            const std::function<bool(const std::string&, process::Child&)>& onLine) {
    process::Options options;
    options.path = installer_;
    options.arguments = std::move(arguments);
    options.arguments.insert(options.arguments.end(), {"--root", root_.string(), "--state", state_.string()});
    options.stdio = {process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kNull};
    if (fd >= 0) options.extraDescriptors = {fd};
    auto child = process::Child::Start(options);
    Run run;
    process::LineSplitter splitter;
    char buffer[4096];
    bool stopped = false;
    for (ssize_t n; (n = ::read(child->standardOutput().get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      for (std::string& line : splitter.Append({buffer, static_cast<std::size_t>(n)})) {
        line.pop_back();
        run.lines.push_back(line);
        if (!stopped && onLine && onLine(line, *child)) stopped = true;
      }
    }
    process::Termination end = child->Wait();
    run.status = end.reason == process::Termination::Reason::kExit ? end.status : 128 + end.status;
    return run;
  }

  std::string Linked(const char* link) const {
    std::error_code code;
    fs::path target = fs::read_symlink(root_ / link, code);
    return code ? std::string() : target.string();
  }
  // True when `link` names a complete tree of `version`.
  bool Complete(const char* link, const std::string& version) const {
    return Linked(link) == "versions/" + version && ReadFile(root_ / link / ("share/ostrel/v" + version)) == "v" + version &&
           fs::exists(root_ / link / "lib/ostrel/ostrel-self-test");
  }
  std::vector<std::string> Entries(const fs::path& folder) const {
    std::vector<std::string> names;
    std::error_code code;
    for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The installed state, to show that a refused package changed nothing.
  std::string Snapshot() const {
    return Linked("current") + "|" + Linked("previous") + "|" + testing::PrintToString(Entries(root_ / "versions"));
  }

  static inline ScratchFolder* keys_ = nullptr;
  static inline KeyPair release_, stranger_;
  ScratchFolder folder_;
  int packages_ = 0;
  std::string installer_;
  fs::path root_, state_;
};

TEST_F(InstallerTest, InstallsANewerVersionAsCurrentAndKeepsThePreviousOne) {
  ASSERT_EQ(Install(Package("good", "1.0")).status, 0);
  EXPECT_TRUE(Complete("current", "1.0"));
  EXPECT_EQ(Linked("previous"), "");

  std::string second = Package("good", "1.1");
  Run run = Install(second);
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(Complete("current", "1.1"));
  EXPECT_TRUE(Complete("previous", "1.0"));
  // The progress lines come in order, percentages never going back.
  std::vector<std::string> phases;
  int last = -1;
  for (const std::string& line : run.lines) {
    if (line.starts_with("installer:PHASE:")) phases.push_back(line.substr(16));
    if (line.starts_with("installer:%")) {
      int percent = std::stoi(line.substr(11));
      EXPECT_GE(percent, last);
      last = percent;
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"Copying the package", "Verifying the package", "Extracting files",
                                              "Checking the new version", "Switching to the new version"}));
  EXPECT_EQ(last, 100);
  EXPECT_EQ(run.lines.back(), "installer:STATUS:Version 1.1 is installed");

  // Modes are the installer's: 0755 for folders and executables, 0644 for the rest,
  // whatever the archive said; root owns everything.
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "current/lib").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ / "current/lib/ostrel/ostrel-self-test").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ / "current/share/ostrel/v1.1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  ASSERT_EQ(::stat(state_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // A third version drops the oldest tree; nothing is left in staging.
  ASSERT_EQ(Install(Package("good", "2.0")).status, 0);
  EXPECT_EQ(Entries(root_ / "versions"), (std::vector<std::string>{"1.1", "2.0"}));
  EXPECT_TRUE(Entries(root_ / "staging").empty());
  EXPECT_TRUE(Entries(state_ / "staging").empty());
}

TEST_F(InstallerTest, ATreeAProgramRunsFromStaysUntilTheProgramHasEnded) {
  ASSERT_EQ(Install(Package("good", "1.0")).status, 0);
  ASSERT_EQ(Install(Package("good", "1.1")).status, 0);
  // An instance of 1.0 still runs (it was not restarted after the update to 1.1).
  fs::path program = root_ / "versions/1.0/bin/held";
  fs::create_directories(program.parent_path());
  fs::copy_file("/usr/bin/sleep", program);
  process::Options options;
  options.path = program.string();
  options.arguments = {"600"};
  auto running = process::Child::Start(options);
  ASSERT_TRUE(running);

  ASSERT_EQ(Install(Package("good", "2.0")).status, 0);
  EXPECT_EQ(Entries(root_ / "versions"), (std::vector<std::string>{"1.0", "1.1", "2.0"}));
  EXPECT_TRUE(fs::exists(program));

  running->Signal(SIGKILL);
  running->Wait();
  ASSERT_EQ(Install(Package("good", "3.0")).status, 0);
  EXPECT_EQ(Entries(root_ / "versions"), (std::vector<std::string>{"2.0", "3.0"}));
}

TEST_F(InstallerTest, RefusedPackagesChangeNothing) {
  ASSERT_EQ(Install(Package("good", "1.0")).status, 0);
  ASSERT_EQ(Install(Package("good", "1.5")).status, 0);
  const std::string before = Snapshot();
  struct Case {
    std::string name;
    std::string package;
    int status;
  };
  const Case cases[] = {
      {"traversal", Package("traversal", "2.0"), 3},
      {"absolute path", Package("absolute", "2.0"), 3},
      {"symbolic link", Package("symlink", "2.0"), 3},
      {"hard link", Package("hardlink", "2.0"), 3},
      {"device", Package("device", "2.0"), 3},
      {"fifo", Package("fifo", "2.0"), 3},
      {"set-id bit", Package("setuid", "2.0"), 3},
      {"repeated entry", Package("duplicate", "2.0"), 3},
      {"unpinned key", Package("good", "2.0", &stranger_), 3},
      {"same version", Package("good", "1.5"), 4},
      {"downgrade", Package("good", "1.0.9"), 4},
      {"older, rolled-back version", Package("good", "1.0"), 4},
      {"another system", Package("good", "2.0", nullptr, "os=freebsd arch=" + Machine()), 5},
      {"another machine", Package("good", "2.0", nullptr, "os=linux arch=sparc64"), 5},
      {"a newer system needed", Package("good", "2.0", nullptr, "os=linux arch=" + Machine(), "999"), 5},
      {"a package that is not installed",
       Package("good", "2.0", nullptr, "os=linux arch=" + Machine(), "12", "libc6,ostrel-no-such-package"), 5},
      {"a test release over a stable one", Package("good", "2.0b1"), 4},
      {"a payload that expands far beyond its size", Package("bomb", "2.0"), 3},
      {"failing self-test", Package("self-test-fails", "2.0"), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run run = Install(c.package);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(Complete("current", "1.5"));
    EXPECT_TRUE(Entries(root_ / "staging").empty());
    EXPECT_TRUE(Entries(state_ / "staging").empty());
  }
  EXPECT_FALSE(fs::exists("/tmp/ostrel-absolute-entry"));
  EXPECT_FALSE(fs::exists(root_ / "escaped"));
  EXPECT_FALSE(fs::exists(root_ / "staging/escaped"));
}

TEST_F(InstallerTest, InstallsTheAnnouncedReleaseOrNothing) {
  ASSERT_EQ(Install(Package("good", "1.0")).status, 0);
  const std::string before = Snapshot();
  struct Case {
    std::string announced;
    std::string signedAs;
    int status;
  };
  // Refused cases first: each leaves 1.0 current for the next.
  const Case cases[] = {
      {"8.0", "7.5", 9},    // announced 8.0, signed 7.5: the finding this guards against
      {"8.0", "8.0.1", 9},  // newer than announced is not what was announced either
      {"8.0", "80", 9},
      {"8.0", "8.0.0", 0},  // trailing zeros name the same release
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced + " announced, " + c.signedAs + " signed");
    Run run = InstallAnnounced(Package("good", c.signedAs), c.announced);
    EXPECT_EQ(run.status, c.status);
    if (c.status == 0) {
      EXPECT_TRUE(Complete("current", c.signedAs));
      continue;
    }
    EXPECT_EQ(Snapshot(), before) << "nothing installed";
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "installer:STATUS:the package is signed as version " + c.signedAs + ", not the announced " + c.announced);
    EXPECT_TRUE(Entries(root_ / "staging").empty());
  }
}

TEST_F(InstallerTest, APackageKnownToBeTooLargeIsRefusedBeforeItIsCopied) {
  // A sparse file the size of 5 GiB. Files this process and its children may write are
  // capped at 1 MiB meanwhile: an installer that began copying it would be stopped by the
  // kernel (SIGXFSZ) instead of refusing it.
  fs::path huge = folder_ / "huge.pkg";
  {
    process::UniqueFd fd(::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t(5) << 30), 0);
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit capped = old;
  capped.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  Run run = Install(huge.string());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(run.status, 3) << "refused, not stopped by signal " << run.status - 128;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "installer:STATUS:the package is too large");
  EXPECT_TRUE(Entries(state_ / "staging").empty());
}

TEST_F(InstallerTest, RollbackSwapsCurrentAndPrevious) {
  EXPECT_EQ(Rollback().status, 1) << "nothing to roll back to";
  ASSERT_EQ(Install(Package("good", "1.0")).status, 0);
  ASSERT_EQ(Install(Package("good", "2.0")).status, 0);
  ASSERT_EQ(Rollback().status, 0);
  EXPECT_TRUE(Complete("current", "1.0"));
  EXPECT_TRUE(Complete("previous", "2.0"));
  ASSERT_EQ(Rollback().status, 0);
  EXPECT_TRUE(Complete("current", "2.0"));
  // After a rollback the newer version installs again over its old tree.
  ASSERT_EQ(Rollback().status, 0);
  ASSERT_EQ(Install(Package("good", "2.0")).status, 0);
  EXPECT_TRUE(Complete("current", "2.0"));
  EXPECT_TRUE(Complete("previous", "1.0"));
}

TEST_F(InstallerTest, AKillInAnyPhaseLeavesCurrentCompleteAndTheNextRunCleansUp) {
  ASSERT_EQ(Install(Package("good", "1.0")).status, 0);
  std::string big = Package("big", "2.0");
  const std::string phases[] = {"Copying the package", "Verifying the package", "Extracting files",
                                "Checking the new version", "Switching to the new version"};
  for (const std::string& phase : phases) {
    SCOPED_TRACE(phase);
    Run run = Install(big, [&](const std::string& line, process::Child& child) {
      if (line != "installer:PHASE:" + phase) return false;
      child.Signal(SIGKILL);
      return true;
    });
    ASSERT_EQ(run.status, 128 + SIGKILL);
    // Whenever it died, current names a complete tree: the old one, or the new one.
    bool old = Complete("current", "1.0");
    bool replaced = Linked("current") == "versions/2.0" && fs::exists(root_ / "current/share/ostrel/big");
    EXPECT_TRUE(old || replaced);
    // The next run, whatever it does, first removes what the killed one left.
    Rollback();
    EXPECT_TRUE(Entries(root_ / "staging").empty());
    EXPECT_TRUE(Entries(state_ / "staging").empty());
    // Back to the starting point: only 1.0 installed.
    fs::remove(root_ / "current");
    fs::remove(root_ / "previous");
    fs::create_directory_symlink("versions/1.0", root_ / "current");
    for (const std::string& name : Entries(root_ / "versions"))
      if (name != "1.0") fs::remove_all(root_ / "versions" / name);
  }
  // Leftovers of a crash are removed by the next start, and a second installer waits its turn.
  fs::create_directories(root_ / "staging/tree-stale/lib");
  WriteFile(state_ / "staging/package-stale", "x");
  ASSERT_EQ(Install(big).status, 0);
  EXPECT_TRUE(Entries(root_ / "staging").empty());
  EXPECT_TRUE(Entries(state_ / "staging").empty());
}

TEST_F(InstallerTest, OneInstallationAtATime) {
  ASSERT_EQ(Install(Package("good", "1.0")).status, 0);
  std::string second = Package("good", "2.0");
  // Hold the lock as a running installer would.
  process::UniqueFd lock(::open((state_ / "lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  EXPECT_EQ(Install(second).status, 7);
  EXPECT_TRUE(Complete("current", "1.0"));
  lock.reset();
  EXPECT_EQ(Install(second).status, 0);
}

}  // namespace
