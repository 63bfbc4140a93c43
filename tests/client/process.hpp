#pragma once
// Starting programs for the whole-program tests: run one to its end with its output
// collected, or keep one running (a fake service) while the test talks to it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace proc {

// The current environment with `changes` applied; an empty value removes the variable.
inline std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      all.erase(name);
    } else {
      all[name] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

inline Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execve(args[0], args.data(), envs.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return {pid, out[0], err[0]};
}

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when killed
  bool timedOut = false;
  std::chrono::steady_clock::duration took{};
};

// Runs the program to its end (killing it after `limit`) and collects both outputs.
inline Result Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::chrono::steady_clock::duration limit) {
  Result result;
  auto start = std::chrono::steady_clock::now();
  Child child = Start(argv, env);
  if (child.pid < 0) return result;
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(child.pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? child.out : child.err) = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (child.out >= 0) ::close(child.out);
  if (child.err >= 0) ::close(child.err);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.took = std::chrono::steady_clock::now() - start;
  return result;
}

// A program kept running for the test; ended (SIGTERM, then SIGKILL) when this goes.
class Running {
 public:
  Running(const std::vector<std::string>& argv, const std::vector<std::string>& env) : child_(Start(argv, env)) {}
  ~Running() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(child_.pid, nullptr, WNOHANG) == child_.pid) {
        Close();
        return;
      }
      ::usleep(10000);
    }
    ::kill(child_.pid, SIGKILL);
    ::waitpid(child_.pid, nullptr, 0);
    Close();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The first line of its standard output, waiting at most `limit`; empty when none came.
  std::string FirstLine(std::chrono::milliseconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{child_.out, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char c;
      if (::read(child_.out, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

 private:
  void Close() {
    ::close(child_.out);
    ::close(child_.err);
  }
  Child child_;
};

}  // namespace proc
