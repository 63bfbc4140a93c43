/*
 * Starts a child, then polls its pidfd and output pipe together, collecting output until the pipe
 * is closed and the child has ended. The deadline, a poll error or too much output ends the loop
 * early with a kill. Each of these paths then reaps the child through Wait.
 */
#include "process/run.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace process {

RunResult RunToEnd(Options options, std::chrono::milliseconds timeout, std::size_t maximumOutput) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  RunResult result;
  options.stdio[1] = Stdio::kPipe;
  std::unique_ptr<Child> child = Child::Start(options, &result.error);
  if (!child) return result;

  UniqueFd output = std::move(child->standardOutput());
  bool stopped = false;
  auto stop = [&] {
    if (!stopped) child->Signal(SIGKILL);
    stopped = true;
  };
  // Read until end of file and the child's end, or until the deadline.
  while (output || !child->TryWait(false)) {
    // Rounded up, so 0.3 ms left still polls for 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      stop();
      break;
    }
    pollfd fds[2] = {{child->pidfd(), POLLIN, 0}, {output.get(), POLLIN, 0}};
    int count = output ? 2 : 1;
    // The cap keeps the value within int; a longer wait simply goes round the loop again.
    int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) {
      result.error = platform::Error("poll: " + platform::ErrnoText(errno));
      stop();
      break;
    }
    if (output && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[16384];
      ssize_t n = ::read(output.get(), buffer, sizeof buffer);
      if (n > 0) {
        // With a cap of 10 and 8 bytes held, room is 2: reading 3 keeps 2 and counts as overflow.
        std::size_t room = maximumOutput - result.output.size();
        result.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) {
          result.outputOverflowed = true;
          stop();
          break;
        }
      } else if (n == 0 || errno != EINTR) {
        output.reset();
      }
    }
  }
  result.termination = child->Wait();
  return result;
}

}  // namespace process
