// ostrel-install: installs a verified update package as the new current tree, or rolls back.
// It runs as root, started by the privileged install tool with a fixed command line:
//
//   ostrel-install install --package-fd N [--version V] [--root DIR] [--state DIR] [--self-test-user NAME]
//   ostrel-install rollback [--root DIR] [--state DIR]
//
// Every run first takes the installer lock and removes what an earlier, interrupted run left
// in the staging folders (see install_tree.hpp). An installation copies the package from
// descriptor N into root's staging folder, verifies the copy against the keys pinned in this
// program's own tree, refuses a package signed as another release than the one announced
// (--version V, when given), a version that is not newer than the current one and a package
// for another system or machine, extracts the copy beneath a new staging folder, moves it
// into versions/, runs the new tree's self-test (lib/ostrel/ostrel-self-test) as an
// unprivileged user with a time limit, and only then makes it current.
//
// Progress goes to standard output as lines:
//   installer:PHASE:<what is being done>   installer:%<percent>   installer:STATUS:<text>
// Failures are described on standard error (and in a last STATUS line).
//
// What the signature says of the package is held against this system: its version must be
// newer by the rule discovery offers by (RVIsNewerVersion), its system and machine this
// one's, its minimum system version at most this system's (RVSystemVersion), and every
// Debian package it depends on installed. The package may be at most as large as the user
// side downloads (kMaximumPackageSize; one known to be larger is refused before a byte is
// copied), and its files at most kExpansionRatio times that.
//
// Exit status: 0 done; 1 failed; 2 bad command line; 3 package refused; 4 not newer than the
// current version; 5 made for another system or machine (its minimum system version or a
// dependency included); 6 the new tree's self-test failed; 7 another installation is
// running; 8 not enough disk space; 9 the package is signed as another release than the
// one announced.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Renova/RVSystemVersion.hpp"
#include "Renova/RVVersionComparison.hpp"
#include "installer/extract.hpp"
#include "installer/install_tree.hpp"
#include "process/run.hpp"
#include "updatepackage/package.hpp"
#include "updatepackage/pinned_keys.hpp"

namespace {

enum Status {
  kDone = 0,
  kFailed = 1,
  kUsage = 2,
  kRefused = 3,
  kNotNewer = 4,
  kOtherSystem = 5,
  kSelfTestFailed = 6,
  kBusy = 7,
  kNoSpace = 8,
  kNotAnnounced = 9
};

// The download service's cap for a package (RVIsolatedDownloadLimits::maximumFileSize): root
// takes no more than the user side fetched.
constexpr std::uint64_t kMaximumPackageSize = std::uint64_t(512) << 20;
// The files of a tree weigh at most this many times its compressed payload.
constexpr std::uint64_t kExpansionRatio = 16;
constexpr std::chrono::seconds kDependencyCheckTimeout{30};
constexpr std::chrono::seconds kSelfTestTimeout{60};
constexpr const char* kSelfTest = "lib/ostrel/ostrel-self-test";

void Line(const std::string& text) {
  std::string line = "installer:" + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
void Phase(const std::string& text) { Line("PHASE:" + text); }
void Percent(int percent) { Line("%" + std::to_string(percent)); }

int Failure(int status, const std::string& why) {
  std::fprintf(stderr, "ostrel-install: %s\n", why.c_str());
  Line("STATUS:" + why);
  return status;
}

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "ostrel-install: %s\nusage: ostrel-install install --package-fd N [--version V] [--root DIR] [--state DIR] "
               "[--self-test-user NAME]\n       ostrel-install rollback [--root DIR] [--state DIR]\n",
               why.c_str());
  return kUsage;
}

// Runs the tree's self-test as `user` (when running as root), with a time limit and a
// fixed environment. True when it exited with status 0.
bool SelfTest(const std::string& tree, const std::string& user, std::string* why) {
  std::string program = tree + "/" + kSelfTest;
  process::Options options;
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8"};
  options.stdio = {process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kInherit};
  if (::geteuid() == 0) {
    const passwd* entry = ::getpwnam(user.c_str());
    if (!entry || entry->pw_uid == 0) {
      *why = "no unprivileged user " + user + " to run the self-test";
      return false;
    }
    options.path = "/usr/bin/setpriv";
    options.arguments = {"--reuid=" + std::to_string(entry->pw_uid), "--regid=" + std::to_string(entry->pw_gid),
                         "--clear-groups", "--no-new-privs", "--", program};
  } else {
    options.path = program;
  }
  process::RunResult run = process::RunToEnd(options, kSelfTestTimeout, 64 * 1024);
  if (run.succeeded()) return true;
  if (!run.termination) *why = "the self-test could not run: " + run.error.text();
  else if (run.timedOut) *why = "the self-test did not finish in time";
  else *why = "the self-test failed (status " + std::to_string(run.termination->status) + ")";
  return false;
}

bool IsDiskFull(int number) { return number == ENOSPC || number == EDQUOT; }

// The first of `depends` that is not an installed Debian package; empty when all are.
std::optional<std::string> MissingDependency(const std::vector<std::string>& depends, std::string* why) {
  for (const std::string& name : depends) {
    process::Options options;
    options.path = "/usr/bin/dpkg-query";
    options.arguments = {"--show", "--showformat=${db:Status-Status}", "--", name};
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    options.stdio = {process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kNull};
    process::RunResult run = process::RunToEnd(options, kDependencyCheckTimeout, 4096);
    if (!run.termination || run.timedOut) {
      *why = "the installed packages cannot be checked";
      return name;
    }
    if (!run.succeeded() || run.output != "installed") {
      *why = "it needs the package " + name + ", which is not installed";
      return name;
    }
  }
  return std::nullopt;
}

std::string Machine() {
  utsname name{};
  ::uname(&name);
  return name.machine;
}

int Install(installer::InstallTree& tree, int packageFd, const std::string& announced, const std::string& selfTestUser) {
  std::string error;
  Phase("Copying the package");
  Percent(0);
  int copyErrno = 0;
  process::UniqueFd copy = tree.CopyPackage(packageFd, kMaximumPackageSize, &error, &copyErrno);
  // No cause in the system (errno 0): the package itself was refused (not a file, too large).
  if (!copy) return Failure(IsDiskFull(copyErrno) ? kNoSpace : copyErrno == 0 ? kRefused : kFailed, error);
  Percent(5);

  Phase("Verifying the package");
  std::vector<updatepackage::PinnedKey> keys;
  if (!updatepackage::LoadPinnedKeys(updatepackage::PinnedKeysDirectoryOfThisTree(), &keys, &error))
    return Failure(kFailed, "the pinned keys cannot be read: " + error);
  updatepackage::Verification verification = updatepackage::VerifyPackage(copy.get(), keys);
  if (!verification.accepted()) return Failure(kRefused, "package refused: " + verification.reason);
  const updatepackage::PackageInfo& info = verification.info;
  // What was announced is what is installed, or nothing: the person was told a version.
  if (!announced.empty() && !RVIsSameRelease(QString::fromStdString(info.version), QString::fromStdString(announced)))
    return Failure(kNotAnnounced, "the package is signed as version " + info.version + ", not the announced " + announced);
  if (info.system != "linux" || info.architecture != Machine())
    return Failure(kOtherSystem, "the package is made for " + info.system + "/" + info.architecture);
  QString system = RVSystemVersion();
  RVVersionComparison ordering;
  if (system.isNull() || ordering.compareVersion(system, QString::fromStdString(info.minimumSystemVersion)) < 0)
    return Failure(kOtherSystem, "the package needs system version " + info.minimumSystemVersion + " or later; this is " +
                                     (system.isNull() ? std::string("unknown") : system.toStdString()));
  std::string why;
  if (MissingDependency(info.depends, &why)) return Failure(kOtherSystem, "the package cannot run here: " + why);
  std::optional<std::string> current = tree.CurrentVersion();
  if (current && !RVIsNewerVersion(QString::fromStdString(info.version), QString::fromStdString(*current)))
    return Failure(kNotNewer, "version " + info.version + " is not newer than the installed " + *current);
  Line("STATUS:Installing version " + info.version);
  Percent(10);

  Phase("Extracting files");
  std::string staged;
  process::UniqueFd folder = tree.MakeStagingFolder(&staged, &error);
  if (!folder) return Failure(kFailed, error);
  int shown = 10;
  installer::ExtractLimits limits;
  limits.maximumBytes = std::min(limits.maximumBytes, kExpansionRatio * std::max<std::uint64_t>(info.size, 1));
  installer::ExtractResult extracted =
      installer::ExtractPayload(copy.get(), verification.payloadOffset, folder.get(), limits, [&](std::uint64_t bytes) {
        int percent = 10 + static_cast<int>(70 * std::min<std::uint64_t>(bytes, info.size) / std::max<std::uint64_t>(info.size, 1));
        if (percent > shown) Percent(shown = percent);
      });
  if (!extracted.ok && IsDiskFull(extracted.systemError)) return Failure(kNoSpace, "not enough disk space: " + extracted.reason);
  if (!extracted.ok) return Failure(kRefused, "payload refused: " + extracted.reason);
  Percent(80);

  Phase("Checking the new version");
  if (!tree.Commit(staged, info.version, &error)) return Failure(kFailed, error);
  if (!SelfTest(tree.VersionPath(info.version), selfTestUser, &why)) {
    tree.RemoveVersion(info.version);
    return Failure(kSelfTestFailed, why);
  }
  Percent(90);

  Phase("Switching to the new version");
  if (!tree.Switch(info.version, &error)) return Failure(kFailed, error);
  tree.RemoveUnusedVersions();
  Percent(100);
  Line("STATUS:Version " + info.version + " is installed");
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  std::string_view command = argv[1];
  installer::Layout layout;
  std::string selfTestUser = "nobody";
  int packageFd = -1;
  std::string announced;
  for (int i = 2; i < argc; ++i) {
    std::string_view option = argv[i];
    if (i + 1 == argc) return Usage("missing value for " + std::string(option));
    std::string value = argv[++i];
    if (option == "--root") layout.root = value;
    else if (option == "--state") layout.state = value;
    else if (option == "--self-test-user") selfTestUser = value;
    else if (option == "--version") announced = value;
    else if (option == "--package-fd") {
      auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), packageFd);
      if (status != std::errc() || end != value.data() + value.size() || packageFd < 3)
        return Usage("--package-fd takes a descriptor number of 3 or more");
    } else {
      return Usage("unknown option " + std::string(option));
    }
  }
  if (command != "install" && command != "rollback") return Usage("unknown command " + std::string(command));
  if (command == "install" && packageFd < 0) return Usage("install needs --package-fd");

  std::string error;
  auto tree = installer::InstallTree::Open(layout, &error);
  if (!tree) return Failure(kFailed, error);
  if (!tree->TryLock()) return Failure(kBusy, "another installation is running");
  if (!tree->CleanStaging(&error)) return Failure(kFailed, error);

  if (command == "rollback") {
    Phase("Rolling back");
    if (!tree->Rollback(&error)) return Failure(kFailed, error);
    Line("STATUS:Version " + tree->CurrentVersion().value_or("?") + " is current again");
    return kDone;
  }
  int status = Install(*tree, packageFd, announced, selfTestUser);
  // A refused or failed installation leaves nothing behind either.
  tree->CleanStaging(&error);
  return status;
}
