#include "process/child.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "launcher.hpp"

extern char** environ;

namespace process {

namespace {

constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);  // P_PIDFD

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// What the child reports through the status pipe when it cannot run the program.
struct StartFailure {
  int step;
  int number;
};
enum Step { kStepDescriptors = 1, kStepDeathSignal, kStepExec };

const char* StepText(int step) {
  switch (step) {
    case kStepDescriptors: return "arrange descriptors";
    case kStepDeathSignal: return "set death signal";
    default: return "execute";
  }
}

[[noreturn]] void FailInChild(int status_fd, int step) {
  StartFailure failure{step, errno};
  ssize_t ignored = ::write(status_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls, no allocation.
[[noreturn]] void ChildMain(const char* path, char* const* argv, char* const* envp, const int* sources,
                            int source_count, int status_fd, int death_signal, pid_t parent) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) sigaction(signo, &defaults, nullptr);
  }
  if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) FailInChild(status_fd, kStepDeathSignal);
  // The parent may have died before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);

  // Move the status pipe and every source above the targets first, so that no dup2
  // overwrites a descriptor still needed.
  int keep = ::fcntl(status_fd, F_DUPFD_CLOEXEC, source_count);
  if (keep < 0) FailInChild(status_fd, kStepDescriptors);
  status_fd = keep;
  int lifted[64];
  for (int i = 0; i < source_count; ++i) {
    lifted[i] = sources[i] < 0 ? -1 : ::fcntl(sources[i], F_DUPFD_CLOEXEC, source_count + 1);
    if (sources[i] >= 0 && lifted[i] < 0) FailInChild(status_fd, kStepDescriptors);
  }
  for (int i = 0; i < source_count; ++i) {
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) FailInChild(status_fd, kStepDescriptors);
  }
  // Keep the status pipe (close-on-exec) and close everything else above the targets.
  if (keep > source_count) ::syscall(SYS_close_range, source_count, keep - 1, 0);
  ::syscall(SYS_close_range, keep + 1, UINT_MAX, 0);

  ::execve(path, argv, envp);
  FailInChild(keep, kStepExec);
}

}  // namespace

std::unique_ptr<Child> Child::Start(const Options& options, platform::Error* error, int* errorNumber) {
  auto fail = [&](const std::string& what, int number) -> std::unique_ptr<Child> {
    if (error) *error = platform::Error(what + " " + options.path + ": " + platform::ErrnoText(number));
    if (errorNumber) *errorNumber = number;
    return nullptr;
  };
  if (options.path.empty()) return fail("start", ENOENT);
  if (3 + options.extraDescriptors.size() > 60) return fail("start", EMFILE);

  // Everything the child needs is prepared here: it may not allocate after fork.
  std::vector<std::string> argument_texts;
  argument_texts.push_back(options.path);
  argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_texts;
  std::vector<char*> envp;
  if (options.environment) {
    environment_texts = *options.environment;
    for (auto& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
  }

  std::unique_ptr<Child> child(new Child);
  std::array<UniqueFd, 3> child_ends;
  UniqueFd null_device;
  for (int i = 0; i < 3; ++i) {
    if (options.stdio[i] == Stdio::kPipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return fail("pipe for", errno);
      // Standard input: the child reads, the parent writes; the others the other way round.
      child_ends[i].reset(i == 0 ? ends[0] : ends[1]);
      child->pipes_[i].reset(i == 0 ? ends[1] : ends[0]);
    } else if (options.stdio[i] == Stdio::kNull) {
      if (!null_device) null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null_device) return fail("open /dev/null for", errno);
    }
  }
  std::vector<int> sources;
  for (int i = 0; i < 3; ++i) {
    switch (options.stdio[i]) {
      case Stdio::kPipe: sources.push_back(child_ends[i].get()); break;
      case Stdio::kNull: sources.push_back(null_device.get()); break;
      case Stdio::kInherit: sources.push_back(i); break;
    }
  }
  sources.insert(sources.end(), options.extraDescriptors.begin(), options.extraDescriptors.end());

  int status_ends[2];
  if (::pipe2(status_ends, O_CLOEXEC) != 0) return fail("status pipe for", errno);
  UniqueFd status_read(status_ends[0]);
  UniqueFd status_write(status_ends[1]);

  pid_t pid = -1;
  int fork_errno = 0;
  int pidfd = -1;
  int pidfd_errno = 0;
  char* const* environment = options.environment ? envp.data() : nullptr;
  detail::RunOnLauncher([&] {
    pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ChildMain(argv[0], argv.data(), environment ? environment : environ, sources.data(),
                static_cast<int>(sources.size()), status_write.get(), options.deathSignal, parent);
    }
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    pidfd = PidfdOpen(pid);
    if (pidfd < 0) pidfd_errno = errno;
  });
  if (pid < 0) return fail("fork for", fork_errno);
  child->pid_ = pid;
  child->pidfd_.reset(pidfd);
  status_write.reset();
  for (auto& end : child_ends) end.reset();
  null_device.reset();

  // End of file on the status pipe means the program was executed.
  StartFailure failure{};
  ssize_t got;
  do {
    got = ::read(status_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure) || pidfd < 0) {
    if (pidfd >= 0) {
      child->Wait();
    } else {
      // Without a pidfd the child is ended and reaped by its id; it has not been waited for,
      // so the id still names it.
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (pidfd < 0) return fail("pidfd for", pidfd_errno);
    return fail(StepText(failure.step), failure.number);
  }
  return child;
}

Child::~Child() {
  if (termination_ || !pidfd_) return;
  // Nobody waited: reap it when it ends, so it never lingers as a zombie.
  std::thread([pidfd = std::move(pidfd_)] {
    siginfo_t info{};
    while (::waitid(kPidfdIdType, pidfd.get(), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }).detach();
}

bool Child::Signal(int signo) {
  if (termination_) {
    errno = ESRCH;
    return false;
  }
  return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signo, nullptr, 0) == 0;
}

std::optional<Termination> Child::WaitFor(int flags) {
  if (termination_) return termination_;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(kPidfdIdType, pidfd_.get(), &info, WEXITED | flags);
  } while (result != 0 && errno == EINTR);
  if (result != 0 || info.si_pid == 0) return std::nullopt;
  Termination termination;
  if (info.si_code == CLD_EXITED) {
    termination.reason = Termination::Reason::kExit;
  } else {
    termination.reason = Termination::Reason::kUncaughtSignal;
  }
  termination.status = info.si_status;
  if (!(flags & WNOWAIT)) termination_ = termination;
  return termination;
}

std::optional<Termination> Child::TryWait(bool reap) { return WaitFor(WNOHANG | (reap ? 0 : WNOWAIT)); }

Termination Child::Wait() {
  auto termination = WaitFor(0);
  return termination.value_or(Termination{Termination::Reason::kExit, -1});
}

}  // namespace process
