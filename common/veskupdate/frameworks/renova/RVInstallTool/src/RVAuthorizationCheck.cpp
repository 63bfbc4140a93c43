/*
 * Asks polkit about a process by running pkcheck and turning its exit into one of four outcomes.
 * The process is named by id, start time and user id, so the start time is read from /proc first
 * and a failure there ends the check before pkcheck is started. Only a successful run of pkcheck
 * yields kAllowed.
 */
#include "RVInstallTool/RVAuthorizationCheck.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include "process/run.hpp"

unsigned long long RVProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces and parentheses: count from its last ')'.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Counting starts at 3 because the text after the ')' begins with field 3: in "812 (a b) S 1
  // ..." the first word read is "S". A line with fewer than 22 fields gives 0.
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

RVAuthorizationResult RVCheckAuthorization(const QString& action, pid_t pid, uid_t uid, std::chrono::milliseconds timeout) {
  unsigned long long start = RVProcessStartTime(pid);
  if (start == 0) return {RVAuthorizationResult::Outcome::kFailed, QStringLiteral("the caller has gone")};
  process::Options options;
  options.path = "/usr/bin/pkcheck";
  options.arguments = {"--action-id", action.toStdString(), "--process",
                       std::to_string(pid) + "," + std::to_string(start) + "," + std::to_string(uid),
                       "--allow-user-interaction"};
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  options.stdio = {process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kNull};
  process::RunResult run = process::RunToEnd(options, timeout, 64 * 1024);
  if (run.timedOut) return {RVAuthorizationResult::Outcome::kNoAnswer, QStringLiteral("no answer in time")};
  if (run.succeeded()) return {RVAuthorizationResult::Outcome::kAllowed, {}};
  // The order matters: a missing termination means pkcheck did not run to an end, so there is no
  // status to read below.
  if (!run.termination) return {RVAuthorizationResult::Outcome::kFailed, QString::fromStdString(run.error.text())};
  // pkcheck: 1 not authorized, 2 authorized only after authentication that did not happen
  // (no agent, or dismissed), 3 the check itself failed.
  int status = run.termination->status;
  if (status == 1 || status == 2) return {RVAuthorizationResult::Outcome::kDenied, QStringLiteral("not authorized")};
  return {RVAuthorizationResult::Outcome::kFailed, QStringLiteral("the authorization check failed")};
}
