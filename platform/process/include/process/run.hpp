#pragma once
// Runs a child to its end with a deadline, gathering its standard output up to a cap: for
// helper programs whose answer is their output and whose end must not be waited for
// forever. A child that outlives the deadline, or writes more than the cap, is killed
// (SIGKILL) and reaped; the result says which.
#include <chrono>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "process/child.hpp"

namespace process {

struct RunResult {
  // Unset when the program could not be started (see `error`).
  std::optional<Termination> termination;
  platform::Error error;
  // At most the cap's bytes of standard output.
  std::string output;
  bool timedOut = false;
  bool outputOverflowed = false;

  // True when the program exited by itself with status 0 and was not stopped by us.
  bool succeeded() const {
    return termination && termination->reason == Termination::Reason::kExit && termination->status == 0 &&
           !timedOut && !outputOverflowed;
  }
};

// Starts `options` with its standard output as a pipe (whatever `options.stdio[1]` says).
RunResult RunToEnd(Options options, std::chrono::milliseconds timeout, std::size_t maximumOutput);

}  // namespace process
