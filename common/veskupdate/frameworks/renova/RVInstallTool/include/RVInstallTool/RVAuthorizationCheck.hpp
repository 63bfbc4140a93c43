#pragma once
// Asks polkit whether the process at the other end of a connection may take an action:
// the subject is that process, named by its id and start time (so a recycled process id
// does not inherit the answer) with the user id the kernel reported for the socket. polkit
// may ask the person (an authentication agent) and gets a deadline for the answer.
#include <sys/types.h>

#include <QString>
#include <chrono>

struct RVAuthorizationResult {
  enum class Outcome { kAllowed, kDenied, kNoAnswer, kFailed };
  Outcome outcome = Outcome::kFailed;
  QString reason;
  bool allowed() const { return outcome == Outcome::kAllowed; }
};

RVAuthorizationResult RVCheckAuthorization(const QString& action, pid_t pid, uid_t uid, std::chrono::milliseconds timeout);

// The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat); 0 when
// it cannot be read.
unsigned long long RVProcessStartTime(pid_t pid);
