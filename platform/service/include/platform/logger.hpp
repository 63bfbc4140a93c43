#pragma once
// Loggers that prefix every line with a fixed text and the local date and time,
// "YYYY/MM/DD HH:MM:SS ", and write it whole through the shared line writer.
#include <string>
#include <string_view>

namespace platform {

class Logger {
 public:
  enum class Target { kStandardOutput, kStandardError };
  Logger(Target target, std::string prefix, bool dated = true);

  void Print(std::string_view message) const;
  // Prints the message and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message) const;

  // The line that Print would write, without the line feed.
  std::string Format(std::string_view message) const;

 private:
  Target target_;
  std::string prefix_;
  bool dated_;
};

// "YYYY/MM/DD HH:MM:SS" in local time for now.
std::string LocalDateTime();

// The web-server service's logger: standard output, prefix "log: ".
const Logger& ServiceLogger();
// The standard log of both programs on standard error, date and time only.
const Logger& ErrorLogger();

}  // namespace platform
