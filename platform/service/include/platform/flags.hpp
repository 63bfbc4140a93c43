#pragma once
// Command-line flags: "-name value", "-name=value", "--name value", "--name=value".
// Parsing stops at the first argument that is not a flag, or after "--".
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  void Int(const std::string& name, std::int64_t* target, std::int64_t fallback, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& fallback, const std::string& usage);

  enum class Outcome { kParsed, kHelp, kError };
  // Parses the arguments after the program name. On kError, `message` says why.
  Outcome Parse(const std::vector<std::string>& args, std::string* message = nullptr);

  // Parses argv: a help request prints the usage on standard error and exits 0; anything
  // refused prints the reason and the usage there and exits 2.
  void ParseOrExit(int argc, char** argv);

  std::string Usage() const;
  const std::vector<std::string>& Args() const { return args_; }

 private:
  struct Flag {
    bool is_int = false;
    std::int64_t* int_target = nullptr;
    std::string* string_target = nullptr;
    std::string fallback;
    std::string usage;
  };
  bool Set(const std::string& name, Flag& flag, const std::string& value, std::string* message);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace platform
