#include "platform/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/line_writer.hpp"

namespace platform {

std::string LocalDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

Logger::Logger(Target target, std::string prefix, bool dated)
    : target_(target), prefix_(std::move(prefix)), dated_(dated) {}

std::string Logger::Format(std::string_view message) const {
  std::string line = prefix_;
  if (dated_) {
    line += LocalDateTime();
    line += ' ';
  }
  line += message;
  return line;
}

void Logger::Print(std::string_view message) const {
  if (target_ == Target::kStandardOutput) {
    WriteLine(Format(message));
  } else {
    WriteErrorLine(Format(message));
  }
}

void Logger::Fatal(std::string_view message) const {
  Print(message);
  // Other threads keep running: ending without static destructors keeps them from
  // touching torn-down objects and turning status 1 into a crash. Lines are already written.
  std::fflush(nullptr);
  std::_Exit(1);
}

const Logger& ServiceLogger() {
  static const Logger* logger = new Logger(Logger::Target::kStandardOutput, "log: ");
  return *logger;
}

const Logger& ErrorLogger() {
  static const Logger* logger = new Logger(Logger::Target::kStandardError, "");
  return *logger;
}

}  // namespace platform
