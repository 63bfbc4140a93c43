// Stands in for the domain client in the network controller's tests. Run through the task
// service as "vesk.ostrel.client -customer SCRIPT": SCRIPT names a file of lines to print.
// Each run appends its arguments as one line to SCRIPT.runs, counts the runs so far and
// performs the section of that number (sections are separated by lines "---"; past the
// last section, the last one again):
//   @sleep MS      pause MS milliseconds
//   @wait          sleep until a signal ends the process
//   @exit N        end with status N
//   @stderr TEXT   TEXT and a line feed on standard error, as the client reports a failure
//   anything else  printed with one write and a line feed; "{now+N}" becomes the time N
//                  seconds from now, in seconds since 1970
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Expand(std::string line) {
  for (std::size_t at; (at = line.find("{now+")) != std::string::npos;) {
    std::size_t end = line.find('}', at);
    if (end == std::string::npos) break;
    long long offset = std::atoll(line.substr(at + 5, end - at - 5).c_str());
    line.replace(at, end - at + 1, std::to_string(static_cast<long long>(std::time(nullptr)) + offset));
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-customer") return 2;
  const std::string script = argv[2];
  {
    std::ofstream runs(script + ".runs", std::ios::app);
    runs << argv[1] << ' ' << argv[2] << '\n';
  }
  std::size_t run = 0;
  {
    std::ifstream runs(script + ".runs");
    for (std::string line; std::getline(runs, line);) ++run;
  }
  std::vector<std::vector<std::string>> sections(1);
  std::ifstream in(script);
  for (std::string line; std::getline(in, line);) {
    if (line == "---") {
      sections.emplace_back();
    } else {
      sections.back().push_back(line);
    }
  }
  const auto& section = sections[std::min(run, sections.size()) - 1];
  for (const std::string& line : section) {
    if (line.rfind("@sleep ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 7)));
    } else if (line == "@wait") {
      for (;;) ::pause();
    } else if (line.rfind("@stderr ", 0) == 0) {
      std::string text = line.substr(8) + "\n";
      if (::write(2, text.data(), text.size()) != ssize_t(text.size())) return 3;
    } else if (line.rfind("@exit ", 0) == 0) {
      return std::atoi(line.c_str() + 6);
    } else {
      std::string text = Expand(line) + "\n";
      if (::write(1, text.data(), text.size()) != ssize_t(text.size())) return 3;
    }
  }
  return 0;
}
