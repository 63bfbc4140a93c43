// RunToEnd: the output and status of a child that ends, and the cap and the deadline for one
// that would not.
#include <gtest/gtest.h>

#include "process/run.hpp"

namespace {

using namespace std::chrono_literals;

// PATH is the only variable passed, and the last script of the first test prints it to show that
// nothing replaced it.
process::Options Shell(const std::string& script) {
  process::Options options;
  options.path = "/bin/sh";
  options.arguments = {"-c", script};
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  options.stdio = {process::Stdio::kNull, process::Stdio::kInherit, process::Stdio::kNull};
  return options;
}

TEST(RunToEnd, GathersOutputAndStatus) {
  struct Case {
    const char* script;
    std::string output;
    int status;
    bool succeeded;
  } cases[] = {
      {"printf 'one\\ntwo'", "one\ntwo", 0, true},
      {"echo refused; exit 3", "refused\n", 3, false},
      {"exec >&-; exit 0", "", 0, true},
      {"printf '%s' \"$PATH\"", "/usr/bin:/bin", 0, true},
  };
  // The third script closes its output before exiting, so an early end of file must still give an
  // empty output and status 0. Exit status 3 counts as a normal termination but not as success.
  for (const Case& c : cases) {
    process::RunResult result = process::RunToEnd(Shell(c.script), 10s, 1024);
    ASSERT_TRUE(result.termination) << c.script;
    EXPECT_EQ(result.output, c.output) << c.script;
    EXPECT_EQ(result.termination->reason, process::Termination::Reason::kExit) << c.script;
    EXPECT_EQ(result.termination->status, c.status) << c.script;
    EXPECT_EQ(result.succeeded(), c.succeeded) << c.script;
  }
}

TEST(RunToEnd, StopsAChildThatRunsPastTheDeadlineOrWritesTooMuch) {
  struct Case {
    const char* script;
    bool timedOut;
    bool overflowed;
    bool killed;
  } cases[] = {
      {"exec sleep 60", true, false, true},
      {"exec >&-; exec sleep 60", true, false, true},
      {"exec yes", false, true, true},
      // The child ends at once, but what it started keeps the output open: its answer never
      // completes.
      {"sleep 3 & exit 0", true, false, false},
  };
  // The scripts use exec so that the shell becomes the long-running program and SIGKILL hits that
  // program itself. The second one closes its output first, so the deadline must also cover the
  // wait for the exit, not just the reading.
  for (const Case& c : cases) {
    process::RunResult result = process::RunToEnd(Shell(c.script), 300ms, 4096);
    ASSERT_TRUE(result.termination) << c.script;
    EXPECT_EQ(result.timedOut, c.timedOut) << c.script;
    EXPECT_EQ(result.outputOverflowed, c.overflowed) << c.script;
    // In the last case the shell has already exited by itself, so no kill is expected even though
    // the run timed out.
    if (c.killed) {
      EXPECT_EQ(result.termination->reason, process::Termination::Reason::kUncaughtSignal) << c.script;
      EXPECT_EQ(result.termination->status, SIGKILL) << c.script;
    }
    // The cap of 4096 bytes holds for what is kept, even when the child wrote more.
    EXPECT_LE(result.output.size(), 4096u) << c.script;
    EXPECT_FALSE(result.succeeded()) << c.script;
  }
}

// A failed start shows as an empty termination with the error set, so callers must test
// termination before reading it.
TEST(RunToEnd, AProgramThatCannotStartIsAnError) {
  process::Options options;
  options.path = "/nonexistent/program";
  process::RunResult result = process::RunToEnd(options, 1s, 16);
  EXPECT_FALSE(result.termination);
  EXPECT_TRUE(result.error);
  EXPECT_FALSE(result.succeeded());
}

}  // namespace
