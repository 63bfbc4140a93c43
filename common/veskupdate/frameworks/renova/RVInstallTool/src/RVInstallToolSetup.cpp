// The tool's setup (see RVInstallController.hpp): runs as root, started through pkexec by
// the authority program, with nothing from the caller but the fact that it was approved.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RVInstallTool/RVInstallController.hpp"
#include "Renova/RVInstallToolProtocols.hpp"
#include "ipc/peer.hpp"
#include "process/run.hpp"
#include "process/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSystemdUnitFolder = "/etc/systemd/system";

int Fail(const std::string& why) {
  std::fprintf(stderr, "vesk.ostrel.installer: setup failed: %s\n", why.c_str());
  return 1;
}

// Copies regular file `from` to `to` with `mode`, through a temporary file and a rename.
bool Install(const fs::path& from, const fs::path& to, fs::perms mode, std::string* why) {
  std::error_code code;
  if (!fs::is_regular_file(fs::symlink_status(from, code))) {
    *why = from.string() + " is not a regular file";
    return false;
  }
  fs::path temporary = to.string() + ".new";
  fs::remove(temporary, code);
  if (!fs::copy_file(from, temporary, code) || (fs::permissions(temporary, mode, code), code)) {
    *why = "cannot copy " + from.string() + ": " + code.message();
    return false;
  }
  fs::rename(temporary, to, code);
  if (code) *why = "cannot place " + to.string() + ": " + code.message();
  return !code;
}

bool Run(const std::vector<std::string>& command) {
  process::Options options;
  options.path = command.at(0);
  options.arguments.assign(command.begin() + 1, command.end());
  options.stdio = {process::Stdio::kNull, process::Stdio::kNull, process::Stdio::kInherit};
  return process::RunToEnd(options, 60s, 0).succeeded();
}

// A connection to the socket at `path`; empty when nobody listens there.
process::UniqueFd Connect(const std::string& path) {
  process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

bool Answers(const std::string& path) { return bool(Connect(path)); }

// Stops the tool that listens on `socket`, found by the kernel's record of who listens there
// (the peer of a connection to a listening socket is the process that made it listen): a
// root process running a program named like the tool. A setup never leaves a second tool
// running beside the one it starts. True when none is left.
bool StopRunningTool(const std::string& socket) {
  process::UniqueFd connection = Connect(socket);
  if (!connection) return true;
  std::optional<ipc::PeerCredentials> peer = ipc::PeerCredentialsOf(connection.get());
  connection.reset();
  if (!peer || peer->pid <= 1 || peer->uid != 0) return true;
  process::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, peer->pid, 0)));
  if (!process) return errno == ESRCH;
  std::error_code code;
  // The old tree may already be gone: the link then ends in " (deleted)".
  std::string program = fs::read_symlink("/proc/" + std::to_string(peer->pid) + "/exe", code).filename().string();
  if (code || !program.starts_with(kRVInstallToolLabel.toStdString())) return true;
  for (int signal : {SIGTERM, SIGKILL}) {
    if (::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) != 0) return errno == ESRCH;
    pollfd ended{process.get(), POLLIN, 0};
    if (::poll(&ended, 1, 5000) == 1) return true;
  }
  return false;
}

// Starts the tool as a daemon of its own: a new session, no terminal, nothing inherited.
bool StartDaemon(const std::string& program) {
  pid_t first = ::fork();
  if (first < 0) return false;
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    ::umask(022);
    ::chdir("/");
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LANG=C.UTF-8"), nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(first, &status, 0) == first && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

namespace {

// Waits for the tool to answer on its socket.
int Answered(const std::string& socket) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (Answers(socket)) return 0;
    std::this_thread::sleep_for(20ms);
  }
  return Fail("the tool does not answer on " + socket);
}

}  // namespace

int RVInstallToolStart() {
  if (::geteuid() != 0) return Fail("must run as root");
  ::umask(022);
  std::error_code code;
  fs::path self = fs::read_symlink("/proc/self/exe", code);
  fs::path installed = fs::path(kRVInstallToolTree.toStdString()) / "lib/ostrel/vesk.ostrel.installer";
  // Only the set-up tool starts, from its own root-owned tree; nothing is copied.
  if (code || self != installed) return Fail("only " + installed.string() + " starts itself");
  std::string socket = kRVInstallToolSocket.toStdString();
  if (Answers(socket)) return 0;
  if (::access("/run/systemd/system", F_OK) == 0) {
    if (!Run({"/usr/bin/systemctl", "start", "vesk.ostrel.installer.socket"})) return Fail("systemctl could not start the socket unit");
  } else {
    fs::create_directories(fs::path(socket).parent_path(), code);
    if (!StopRunningTool(socket)) return Fail("the running tool does not stop");
    if (!StartDaemon(installed.string())) return Fail("cannot start " + installed.string());
  }
  return Answered(socket);
}

int RVInstallToolSetup() {
  if (::geteuid() != 0) return Fail("must run as root");
  ::umask(022);
  std::error_code code;
  fs::path helpers = fs::read_symlink("/proc/self/exe", code).parent_path();
  if (code) return Fail("cannot find the tool's own folder");
  fs::path sourceTree = helpers.parent_path().parent_path();
  // The set-up tool is what a setup installs, never where one comes from.
  if (sourceTree == fs::path(kRVInstallToolTree.toStdString())) return Fail("a setup comes from an application's tree");

  // The tool's tree, made whole before it replaces the old one.
  fs::path tree = kRVInstallToolTree.toStdString();
  fs::path staged = tree.string() + ".new";
  fs::remove_all(staged, code);
  fs::create_directories(staged / "lib/ostrel", code);
  fs::create_directories(staged / "share/ostrel/update-keys", code);
  if (code) return Fail("cannot make " + staged.string() + ": " + code.message());
  std::string why;
  const auto executable = fs::perms(0755), readable = fs::perms(0644);
  for (const char* program : {"vesk.ostrel.installer", "ostrel-install"})
    if (!Install(helpers / program, staged / "lib/ostrel" / program, executable, &why)) return Fail(why);
  for (fs::directory_iterator it(sourceTree / "share/ostrel/update-keys", code), end; !code && it != end; it.increment(code))
    if (it->path().extension() == ".pub" &&
        !Install(it->path(), staged / "share/ostrel/update-keys" / it->path().filename(), readable, &why))
      return Fail(why);
  for (const fs::path& folder : {staged, staged / "lib", staged / "lib/ostrel", staged / "share", staged / "share/ostrel",
                                 staged / "share/ostrel/update-keys"})
    fs::permissions(folder, executable, code);
  fs::path old = tree.string() + ".old";
  fs::remove_all(old, code);
  if (fs::exists(tree)) fs::rename(tree, old, code);
  fs::rename(staged, tree, code);
  if (code) return Fail("cannot place " + tree.string() + ": " + code.message());
  fs::remove_all(old, code);

  std::string socket = kRVInstallToolSocket.toStdString();
  std::string program = (tree / "lib/ostrel/vesk.ostrel.installer").string();
  if (::access("/run/systemd/system", F_OK) == 0) {
    for (const char* unit : {"vesk.ostrel.installer.socket", "vesk.ostrel.installer.service"})
      if (!Install(sourceTree / "share/ostrel/systemd" / unit, fs::path(kSystemdUnitFolder) / unit, readable, &why))
        return Fail(why);
    if (!Run({"/usr/bin/systemctl", "daemon-reload"}) ||
        !Run({"/usr/bin/systemctl", "enable", "--now", "vesk.ostrel.installer.socket"}))
      return Fail("systemctl could not start the socket unit");
    Run({"/usr/bin/systemctl", "try-restart", "vesk.ostrel.installer.service"});
  } else {
    fs::create_directories(fs::path(socket).parent_path(), code);
    if (!StopRunningTool(socket)) return Fail("the running tool does not stop");
    if (!StartDaemon(program)) return Fail("cannot start " + program);
  }
  return Answered(socket);
}
