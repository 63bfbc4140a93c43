// A small program that task tests run as a child. It performs its arguments as a script,
// in order, writing with write(2) so that every piece leaves at once:
//   out TEXT / err TEXT  write TEXT to standard output / error; \n \r \t \\ and \xHH escapes
//   sleep MS             pause MS milliseconds
//   exit N               end with status N
//   kill SIGNAL          send itself SIGNAL (a number)
//   ignore-term          ignore SIGTERM from now on
//   env                  print every environment entry as one line
//   fds                  print "fds:" and every open descriptor number, as one line
//   pid                  print "pid: <process id>"
//   wait                 sleep until a signal ends the process
// At the end of the script it exits with status 0.
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) std::exit(3);
    done += std::size_t(wrote);
  }
}

std::string Unescape(const char* text) {
  std::string result;
  for (const char* at = text; *at; ++at) {
    if (*at != '\\' || !at[1]) {
      result += *at;
      continue;
    }
    ++at;
    switch (*at) {
      case 'n': result += '\n'; break;
      case 'r': result += '\r'; break;
      case 't': result += '\t'; break;
      case 'x':
        if (at[1] && at[2]) {
          result += char(std::strtol(std::string(at + 1, 2).c_str(), nullptr, 16));
          at += 2;
        }
        break;
      default: result += *at; break;
    }
  }
  return result;
}

std::string OpenDescriptors() {
  std::string line = "fds:";
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return line + " unknown\n";
  int own = ::dirfd(directory);
  while (dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    line += ' ';
    line += entry->d_name;
  }
  ::closedir(directory);
  return line + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string command = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (command == "out" || command == "err") {
      WriteAll(command == "out" ? 1 : 2, Unescape(value));
      ++i;
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value)));
      ++i;
    } else if (command == "exit") {
      return std::atoi(value);
    } else if (command == "kill") {
      ::kill(::getpid(), std::atoi(value));
      ++i;
      ::pause();
    } else if (command == "ignore-term") {
      std::signal(SIGTERM, SIG_IGN);
    } else if (command == "env") {
      for (char** entry = environ; *entry; ++entry) WriteAll(1, std::string(*entry) + "\n");
    } else if (command == "fds") {
      WriteAll(1, OpenDescriptors());
    } else if (command == "pid") {
      WriteAll(1, "pid: " + std::to_string(::getpid()) + "\n");
    } else if (command == "wait") {
      for (;;) ::pause();
    } else {
      WriteAll(2, "unknown command " + command + "\n");
      return 64;
    }
  }
  return 0;
}
