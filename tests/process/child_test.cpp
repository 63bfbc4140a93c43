/*
 * Starts a small scriptable helper program as a real child process and checks what process::Child
 * reports about it. StartHelper turns a list of helper commands into a running child, ReadAll
 * drains its output, and Wait or TryWait yields the Termination that the tests compare. Output is
 * read before Wait, because a child blocked on a full pipe would never exit. The last two tests
 * call Child::Start directly, since they need its error number or extra descriptors.
 */
#include "process/child.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "helper_path.hpp"

namespace {

// Blocks until the writing side is closed everywhere, so with a child it normally returns when
// that child ends. A read error ends the loop just as end of file does.
std::string ReadAll(process::UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(got));
  return text;
}

// The default environment is an empty list rather than nullopt. EXPECT is used because ASSERT
// cannot return from a function with a result, so callers must check the pointer themselves.
std::unique_ptr<process::Child> StartHelper(std::vector<std::string> arguments,
                                            std::optional<std::vector<std::string>> environment = std::vector<std::string>{}) {
  process::Options options;
  options.path = HelperPath();
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  platform::Error error;
  auto child = process::Child::Start(options, &error);
  EXPECT_TRUE(child) << error.text();
  return child;
}

TEST(Child, RunsWithExactArgumentsEnvironmentAndOnlyThreeDescriptors) {
  auto child = StartHelper({"out", "arg with spaces\\n", "env", "fds"}, std::vector<std::string>{"ONLY=this"});
  ASSERT_TRUE(child);
  std::string output = ReadAll(child->standardOutput());
  EXPECT_EQ(output, "arg with spaces\nONLY=this\nfds: 0 1 2\n");
  auto termination = child->Wait();
  EXPECT_EQ(termination.reason, process::Termination::Reason::kExit);
  EXPECT_EQ(termination.status, 0);
}

TEST(Child, ReportsExitStatusAndSignal) {
  struct Case {
    std::vector<std::string> script;
    process::Termination::Reason reason;
    int status;
  };
  for (const Case& c : {Case{{"exit", "3"}, process::Termination::Reason::kExit, 3},
                        Case{{"kill", "9"}, process::Termination::Reason::kUncaughtSignal, SIGKILL},
                        Case{{"kill", "15"}, process::Termination::Reason::kUncaughtSignal, SIGTERM}}) {
    auto child = StartHelper(c.script);
    ASSERT_TRUE(child);
    auto termination = child->Wait();
    EXPECT_EQ(termination.reason, c.reason) << c.script[0];
    EXPECT_EQ(termination.status, c.status) << c.script[0];
    EXPECT_FALSE(child->Signal(SIGTERM)) << "a reaped child takes no signal";
  }
}

TEST(Child, SignalsThroughPidfdAndResetsIgnoredSignals) {
  // The parent ignores SIGTERM; the child must still start with the default disposition.
  auto previous = std::signal(SIGTERM, SIG_IGN);
  // An ignored signal stays ignored across exec, so without a reset in the child the SIGTERM below
  // would be dropped and Wait would hang.
  auto child = StartHelper({"wait"});
  std::signal(SIGTERM, previous);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->TryWait());
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto termination = child->Wait();
  EXPECT_EQ(termination.reason, process::Termination::Reason::kUncaughtSignal);
  EXPECT_EQ(termination.status, SIGTERM);
}

TEST(Child, TryWaitWithoutReapingKeepsTheResult) {
  auto child = StartHelper({"exit", "7"});
  ASSERT_TRUE(child);
  std::optional<process::Termination> seen;
  // Polls up to 400 times, 5 ms apart, so a stuck child fails the test after roughly two seconds.
  for (int i = 0; i < 400 && !seen; ++i) {
    // Passing false leaves the exit status uncollected, which is why Wait can still return 7
    // afterwards.
    seen = child->TryWait(false);
    if (!seen) ::usleep(5000);
  }
  ASSERT_TRUE(seen);
  EXPECT_FALSE(child->reaped());
  EXPECT_EQ(child->Wait().status, 7);
  EXPECT_TRUE(child->reaped());
}

TEST(Child, AMissingOrNonExecutableProgramIsAnError) {
  char plain[] = "/tmp/child-test-XXXXXX";
  int fd = ::mkstemp(plain);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  struct Case {
    std::string path;
    int number;
  };
  // The temporary file exists but has mode 0644, so it gives EACCES, while a missing or empty path
  // gives ENOENT.
  for (const Case& c : {Case{"/nonexistent/program", ENOENT}, Case{plain, EACCES}, Case{"", ENOENT}}) {
    process::Options options;
    options.path = c.path;
    platform::Error error;
    int number = 0;
    EXPECT_FALSE(process::Child::Start(options, &error, &number)) << c.path;
    EXPECT_EQ(number, c.number) << c.path;
    EXPECT_TRUE(error) << c.path;
  }
  ::unlink(plain);
}

TEST(Child, ExtraDescriptorsBecomeThreeAndUp) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  process::UniqueFd read_end(ends[0]);
  process::UniqueFd write_end(ends[1]);
  process::Options options;
  options.path = HelperPath();
  options.arguments = {"fds"};
  options.environment = std::vector<std::string>{};
  // The pipe was opened with O_CLOEXEC, so only the end listed here reaches the child, as
  // descriptor 3.
  options.extraDescriptors = {write_end.get()};
  auto child = process::Child::Start(options);
  ASSERT_TRUE(child);
  EXPECT_EQ(ReadAll(child->standardOutput()), "fds: 0 1 2 3\n");
  child->Wait();
}

}  // namespace
