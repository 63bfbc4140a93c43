/*
 * Registers named integer and string flags, fills their targets from an argument list and renders
 * the usage text. Registration stores the fallback in the target at once, so a flag that is never
 * given still has its value. Parsing looks each name up in a map and converts through one setter,
 * writing targets as it goes: flags before a refused one keep their new values. Flags must
 * therefore be registered before parsing, and their targets must still exist then.
 */
#include "platform/flags.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "platform/line_writer.hpp"

namespace platform {
namespace {

// Integers as a programmer writes them: optional sign, then decimal, 0x.., 0o.., 0b.. or a
// leading 0 for octal, with "_" allowed between digits.
bool ParseInteger(const std::string& text, std::int64_t* out, bool* range_error) {
  *range_error = false;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  // A lone "0" has no character after it and stays decimal. "010" drops its first 0 and reads as
  // octal 8, while "08" is refused further down because 8 is not an octal digit.
  if (i + 1 < text.size() && text[i] == '0') {
    char b = static_cast<char>(text[i + 1] | 0x20);
    if (b == 'x') base = 16, i += 2;
    else if (b == 'o') base = 8, i += 2;
    else if (b == 'b') base = 2, i += 2;
    else base = 8, i += 1;
  }
  // Gathered without underscores, so the conversion loop sees digits alone. "1_000" and "0x_1F"
  // pass; "_1", "1__0" and "1_" do not, nor does a bare "0x".
  std::string digits;
  // An underscore may follow a base prefix or a digit, never end the number.
  bool last_underscore = base == 10;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      if (last_underscore) return false;
      last_underscore = true;
      continue;
    }
    digits += c;
    last_underscore = false;
  }
  if (last_underscore && !digits.empty()) return false;
  if (digits.empty()) return false;
  unsigned long long magnitude = 0;
  for (char c : digits) {
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') value = (c | 0x20) - 'a' + 10;
    else return false;
    if (value >= base) return false;
    // Tests before multiplying whether magnitude * base + value would exceed 64 bits, since
    // unsigned arithmetic would wrap silently.
    if (magnitude > (~0ULL - static_cast<unsigned>(value)) / static_cast<unsigned>(base)) {
      *range_error = true;
      return false;
    }
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(value);
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is out of range.
  const unsigned long long limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
  if (magnitude > limit) {
    *range_error = true;
    return false;
  }
  *out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// Registering a name again replaces the earlier flag. The fallback is kept as decimal text for the
// usage output.
void FlagSet::Int(const std::string& name, std::int64_t* target, std::int64_t fallback, const std::string& usage) {
  *target = fallback;
  Flag flag;
  flag.is_int = true;
  flag.int_target = target;
  flag.fallback = std::to_string(fallback);
  flag.usage = usage;
  flags_[name] = flag;
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& fallback,
                     const std::string& usage) {
  *target = fallback;
  Flag flag;
  flag.string_target = target;
  flag.fallback = fallback;
  flag.usage = usage;
  flags_[name] = flag;
}

// Writes the target only once the value is accepted, so a refused integer leaves the previous one.
// `message` must not be null, which Parse ensures with its scratch string.
bool FlagSet::Set(const std::string& name, Flag& flag, const std::string& value, std::string* message) {
  if (!flag.is_int) {
    *flag.string_target = value;
    return true;
  }
  bool range_error = false;
  std::int64_t number = 0;
  if (!ParseInteger(value, &number, &range_error)) {
    *message = "invalid value \"" + value + "\" for flag -" + name + ": " +
               (range_error ? "value out of range" : "parse error");
    return false;
  }
  *flag.int_target = number;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  std::string scratch;
  if (message == nullptr) message = &scratch;
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short for a flag and counts as the first plain argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "-a=b=c" gives a the value "b=c". `has_value` tells "-a=", an
    // explicit empty value, from "-a", which takes the next argument.
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
    }
    auto found = flags_.find(name);
    if (found == flags_.end()) {
      // Reached only for undefined names, so a program may register its own "help" or "h".
      if (name == "help" || name == "h") return Outcome::kHelp;
      *message = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *message = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[++i];
    }
    if (!Set(name, found->second, value, message)) return Outcome::kError;
  }
  // Not reached on help or an error, where the list stays empty from the clear above.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kParsed;
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name + (flag.is_int ? " int" : " string") + "\n    \t" + flag.usage;
    // A default of 0 or an empty string is left out of the text.
    bool zero = flag.is_int ? flag.fallback == "0" : flag.fallback.empty();
    if (!zero) {
      text += flag.is_int ? " (default " + flag.fallback + ")" : " (default \"" + flag.fallback + "\")";
    }
    text += "\n";
  }
  return text;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string message;
  switch (Parse(args, &message)) {
    case Outcome::kParsed:
      return;
    case Outcome::kHelp:
      std::cerr << Usage() << std::flush;
      std::exit(0);
    case Outcome::kError:
      std::cerr << message << "\n" << Usage() << std::flush;
      std::exit(2);
  }
}

}  // namespace platform
