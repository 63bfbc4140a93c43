#pragma once
// One long-lived thread that performs every fork of this process. A child's death signal
// (PR_SET_PDEATHSIG) follows the thread that forked it; forking on a thread that lives as
// long as the process makes the signal mean "the parent process died".
#include <functional>

namespace process::detail {

// Runs `work` on the launcher thread and returns when it has finished.
void RunOnLauncher(const std::function<void()>& work);

}  // namespace process::detail
