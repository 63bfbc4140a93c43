/*
 * Checks a command-line flag parser on three levels: parsed values and leftover arguments, exact
 * refusal messages, and the exit status of a whole process. The tables feed argument lists to a
 * fresh ServiceFlags per case, whose FlagSet writes results straight into the neighbouring fields.
 * Parse reports an outcome and leaves the decision to the caller, whereas ParseOrExit ends the
 * process on help or refusal. The exit cases therefore run in child processes and are judged by
 * status and standard error.
 */
#include "platform/flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::FlagSet;
using Outcome = FlagSet::Outcome;

// The web-server service's own flags: one integer and two texts.
struct ServiceFlags {
  FlagSet set{"webserver"};
  // Starts at -1 while the registered default is 0, so the cases without this flag prove that the
  // default is really written.
  std::int64_t adminport = -1;
  std::string dashboard;
  std::string bookmark;
  ServiceFlags() {
    // The set is given the addresses of this object's fields and writes through them on Parse, so
    // a ServiceFlags must stay where it was built; a copy's set would still point at the first
    // object.
    set.Int("adminport", &adminport, 0, "Administration port");
    set.String("dashboard", &dashboard, "../sites/dashboard", "Absolute path to administrator dashboard directory");
    set.String("dashboardbookmark", &bookmark, "", "b64 bookmark to administrator dashboard directory");
  }
};

struct ParsedCase {
  std::vector<std::string> args;
  std::int64_t adminport;
  std::string dashboard;
  // What Args() should return: the arguments left over once parsing has stopped.
  std::vector<std::string> rest;
};

TEST(Flags, EverySyntaxFormParses) {
  // Must match the default registered in ServiceFlags, since the cases that don't set the text
  // flag expect it back.
  const std::string fallback = "../sites/dashboard";
  // Rules the rows fix: a value is split off at the first "=", so "-dashboard=a=b" gives "a=b"; a
  // repeated flag keeps its last value; a leading 0 means octal, so 017 is 1*8+7 = 15. A lone "-"
  // stays among the leftovers, while "--" is swallowed.
  const ParsedCase cases[] = {
      {{}, 0, fallback, {}},
      {{"-adminport", "8080"}, 8080, fallback, {}},
      {{"-adminport=8080"}, 8080, fallback, {}},
      {{"--adminport", "8080"}, 8080, fallback, {}},
      {{"--adminport=8080"}, 8080, fallback, {}},
      {{"-dashboard", "/srv/d", "--adminport=1"}, 1, "/srv/d", {}},
      {{"-dashboard="}, 0, "", {}},
      {{"-dashboard", ""}, 0, "", {}},
      {{"-dashboard=a=b"}, 0, "a=b", {}},
      // A text flag takes the next argument even when it looks like a flag.
      {{"-dashboard", "-adminport"}, 0, "-adminport", {}},
      {{"-adminport", "1", "-adminport", "2"}, 2, fallback, {}},
      // Integers in every base, with signs and digit separators.
      {{"-adminport=0x1F"}, 31, fallback, {}},
      {{"-adminport=0o17"}, 15, fallback, {}},
      {{"-adminport=017"}, 15, fallback, {}},
      {{"-adminport=0b101"}, 5, fallback, {}},
      {{"-adminport=1_000"}, 1000, fallback, {}},
      {{"-adminport=0x_1F"}, 31, fallback, {}},
      {{"-adminport=-5"}, -5, fallback, {}},
      {{"-adminport=+7"}, 7, fallback, {}},
      {{"-adminport=0"}, 0, fallback, {}},
      {{"-adminport=9223372036854775807"}, INT64_MAX, fallback, {}},
      {{"-adminport=-9223372036854775808"}, INT64_MIN, fallback, {}},
      // Parsing stops at the first non-flag, at a lone "-", and after "--".
      {{"site", "-adminport", "1"}, 0, fallback, {"site", "-adminport", "1"}},
      {{"-adminport", "3", "-", "x"}, 3, fallback, {"-", "x"}},
      {{"--", "-adminport", "1"}, 0, fallback, {"-adminport", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Built anew in each round so that no value from an earlier case can pass for a parsed one.
    ServiceFlags flags;
    std::string message;
    ASSERT_EQ(flags.set.Parse(c.args, &message), Outcome::kParsed) << message;
    EXPECT_EQ(flags.adminport, c.adminport);
    EXPECT_EQ(flags.dashboard, c.dashboard);
    EXPECT_EQ(flags.set.Args(), c.rest);
  }
}

// Neither "h" nor "help" is registered, yet both give the help outcome instead of an unknown-flag
// error, even with a value attached or after a valid flag.
TEST(Flags, HelpIsAskedForInEveryForm) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"--h"},
                                        {"-help=1"}, {"-adminport", "1", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ServiceFlags flags;
    EXPECT_EQ(flags.set.Parse(args), Outcome::kHelp);
  }
}

TEST(Flags, RefusalsSayWhy) {
  // Messages name the flag with one dash even if two were typed, but a syntax error quotes the
  // argument unchanged. "08" fails because the leading 0 selects octal, which has no digit 8.
  // Underscores may only separate digits, so they are refused at either end or doubled. One past
  // the 64-bit limits is a range error, not a parse error.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-adminport"}, "flag needs an argument: -adminport"},
      {{"-dashboard"}, "flag needs an argument: -dashboard"},
      {{"---adminport=1"}, "bad flag syntax: ---adminport=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-adminport=abc"}, "invalid value \"abc\" for flag -adminport: parse error"},
      {{"-adminport="}, "invalid value \"\" for flag -adminport: parse error"},
      {{"-adminport", "12x"}, "invalid value \"12x\" for flag -adminport: parse error"},
      {{"-adminport=08"}, "invalid value \"08\" for flag -adminport: parse error"},
      {{"-adminport=0x"}, "invalid value \"0x\" for flag -adminport: parse error"},
      {{"-adminport=_1"}, "invalid value \"_1\" for flag -adminport: parse error"},
      {{"-adminport=1_"}, "invalid value \"1_\" for flag -adminport: parse error"},
      {{"-adminport=1__0"}, "invalid value \"1__0\" for flag -adminport: parse error"},
      {{"-adminport=1.5"}, "invalid value \"1.5\" for flag -adminport: parse error"},
      {{"-adminport=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -adminport: value out of range"},
      {{"-adminport=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -adminport: value out of range"},
      {{"-adminport=0x1ffffffffffffffff"},
       "invalid value \"0x1ffffffffffffffff\" for flag -adminport: value out of range"},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ServiceFlags flags;
    std::string message;
    EXPECT_EQ(flags.set.Parse(args, &message), Outcome::kError);
    EXPECT_EQ(message, expected);
  }
}

// The number's help text is followed directly by a line feed, so its default of 0 is not shown;
// the text default is shown, in quotes.
TEST(Flags, UsageListsEveryFlagWithTypeTextAndDefault) {
  ServiceFlags flags;
  const std::string usage = flags.set.Usage();
  EXPECT_THAT(usage, ::testing::StartsWith("Usage of webserver:\n"));
  EXPECT_THAT(usage, ::testing::HasSubstr("-adminport int\n    \tAdministration port\n"));
  EXPECT_THAT(usage, ::testing::HasSubstr(
                         "-dashboard string\n    \tAbsolute path to administrator dashboard directory "
                         "(default \"../sites/dashboard\")\n"));
  EXPECT_THAT(usage, ::testing::HasSubstr("-dashboardbookmark string\n"));
}

// The process ends as the service's command line demands: help 0, refusal 2, with the
// reason and the usage on standard error. Runs in a forked child per case.
class FlagsExit : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for each death test instead of continuing in
  // a plain fork, which matters when other threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  static void ParseOrExit(std::vector<std::string> args) {
    ServiceFlags flags;
    // Stands for the program name in argv[0]. It has to go in before the pointers are collected,
    // because inserting moves the strings and would leave the pointers stale.
    args.insert(args.begin(), "webserver");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The count leaves out the closing null pointer, as it does for main.
    flags.set.ParseOrExit(static_cast<int>(args.size()), argv.data());
    // 42 and 43 differ from the 0 and 2 of help and refusal, so the status shows both that the
    // call returned and whether 7 was stored.
    std::_Exit(flags.adminport == 7 ? 42 : 43);  // parsed: the caller goes on
  }
};

TEST_F(FlagsExit, HelpPrintsUsageAndEndsWithZero) {
  EXPECT_EXIT(ParseOrExit({"-h"}), ::testing::ExitedWithCode(0), "^Usage of webserver:\n  -adminport int");
  EXPECT_EXIT(ParseOrExit({"--help"}), ::testing::ExitedWithCode(0), "^Usage of webserver:");
}

TEST_F(FlagsExit, RefusalPrintsReasonThenUsageAndEndsWithTwo) {
  // The pattern is anchored and joins both parts, so nothing may come before the reason or between
  // it and the usage.
  EXPECT_EXIT(ParseOrExit({"-nope"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -nope\nUsage of webserver:\n");
  EXPECT_EXIT(ParseOrExit({"-adminport"}), ::testing::ExitedWithCode(2),
              "^flag needs an argument: -adminport\nUsage of webserver:\n");
  EXPECT_EXIT(ParseOrExit({"-adminport=x"}), ::testing::ExitedWithCode(2),
              "^invalid value \"x\" for flag -adminport: parse error\nUsage of webserver:\n");
}

TEST_F(FlagsExit, AcceptedCommandLineReturnsToTheCaller) {
  // "^$" demands an empty standard error: an accepted command line prints nothing there.
  EXPECT_EXIT(ParseOrExit({"-adminport", "7"}), ::testing::ExitedWithCode(42), "^$");
}

}  // namespace
