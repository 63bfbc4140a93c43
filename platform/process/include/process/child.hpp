#pragma once
// Child processes started with exact arguments, an exact environment and three pipes.
//
// Every descriptor the parent makes is close-on-exec, and the child closes everything above
// the descriptors it was given before it runs the program, so it sees exactly 0, 1, 2 (and
// the extra descriptors asked for). Signal dispositions and the signal mask are reset. The
// child gets `deathSignal` when this process dies; children are forked from one long-lived
// thread, so that signal means "the process died", not "the starting thread ended".
// Waiting and signalling go through a pidfd, so a recycled process id is never hit.
#include <sys/types.h>

#include <array>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "process/unique_fd.hpp"

namespace process {

struct Termination {
  // The same numbers as the task service's termination reasons: 1 exit, 2 uncaught signal.
  enum class Reason { kExit = 1, kUncaughtSignal = 2 };
  Reason reason = Reason::kExit;
  // The exit status, or the number of the signal that ended the process.
  int status = 0;
};

enum class Stdio { kPipe, kInherit, kNull };

struct Options {
  std::string path;                     // the program; also the child's argv[0]
  std::vector<std::string> arguments;   // argv[1...], passed unchanged
  // "NAME=value" entries, exactly these; unset means the parent's environment.
  std::optional<std::vector<std::string>> environment;
  std::array<Stdio, 3> stdio{Stdio::kPipe, Stdio::kPipe, Stdio::kPipe};
  // Descriptors that become 3, 4, ... in the child (the parent keeps its own copies).
  std::vector<int> extraDescriptors;
  int deathSignal = SIGKILL;
};

class Child {
 public:
  // Starts the program. On failure returns null, sets `error` (what failed, with the reason)
  // and `errorNumber` (the errno value). A program that cannot be executed is a failure here,
  // not a child that exits at once.
  static std::unique_ptr<Child> Start(const Options& options, platform::Error* error = nullptr,
                                      int* errorNumber = nullptr);

  // Reaps the child in the background if nobody waited for it; never signals it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has ended (for poll or an event loop's socket notifier).
  int pidfd() const { return pidfd_.get(); }

  // The parent's pipe ends: write end of standard input, read ends of output and error.
  // Empty unless that stream was Stdio::kPipe. Take them with std::move.
  UniqueFd& standardInput() { return pipes_[0]; }
  UniqueFd& standardOutput() { return pipes_[1]; }
  UniqueFd& standardError() { return pipes_[2]; }

  // Sends `signo`; false (errno set) when it could not, e.g. after the child was reaped.
  bool Signal(int signo);
  // The termination when the child has ended, without waiting. With `reap` false the child
  // stays waitable, so a later TryWait or Wait sees the same result.
  std::optional<Termination> TryWait(bool reap = true);
  // Waits for the end of the child and reaps it.
  Termination Wait();
  bool reaped() const { return termination_.has_value(); }

 private:
  Child() = default;
  std::optional<Termination> WaitFor(int flags);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::array<UniqueFd, 3> pipes_;
  std::optional<Termination> termination_;
};

}  // namespace process
