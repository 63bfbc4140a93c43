/*
 * Checks the loggers' line format, their output and the fatal exit. Format is tested on returned
 * strings, Print through a captured standard output, and Fatal in a child process whose status and
 * text are examined.
 */
#include "platform/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "capture.hpp"

namespace {

// Has no capture group of its own, so a group put around it is number 1.
const char* const kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// Sets a time zone far from UTC for one test, so local time and UTC can't be confused.
class FarTimeZone {
 public:
  FarTimeZone() {
    // `had_` tells an unset TZ from an empty one. The value is copied because the setenv that
    // follows may invalidate getenv's pointer.
    if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
    ::setenv("TZ", "OST-9", 1);
    ::tzset();
  }
  // Runs on an early return from a failed ASSERT too, so later tests get their zone back.
  ~FarTimeZone() {
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(Logger, LinesCarryPrefixAndLocalDateAndTime) {
  FarTimeZone zone;
  const std::time_t before = std::time(nullptr);
  const std::string service = platform::ServiceLogger().Format("Goodbye");
  const std::string plain = platform::ErrorLogger().Format("[NAT] no device");
  const std::time_t after = std::time(nullptr);

  std::smatch m;
  // The match refers into `service`, which must stay alive and unchanged while `m` is read.
  ASSERT_TRUE(std::regex_match(service, m, std::regex(std::string("log: (") + kStamp + ") Goodbye"))) << service;
  EXPECT_TRUE(std::regex_match(plain, std::regex(std::string(kStamp) + " \\[NAT\\] no device"))) << plain;

  // The stamp is the wall clock in the local zone (here nine hours east of UTC).
  std::tm fields{};
  ASSERT_NE(strptime(m[1].str().c_str(), "%Y/%m/%d %H:%M:%S", &fields), nullptr);
  // Lets mktime work out daylight saving time itself. A stamp in UTC would come out 9*3600 = 32400
  // seconds early and fail the lower bound.
  fields.tm_isdst = -1;
  const std::time_t stamped = std::mktime(&fields);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST(Logger, PrintWritesOneWholeLineToStandardOutput) {
  StdoutCapture capture;
  platform::ServiceLogger().Print("File server stopped");
  platform::ServiceLogger().Print("two\nlines\r");
  // Finish flushes queued lines and restores standard output, so the test's own messages stay out
  // of the capture.
  const std::string out = capture.Finish();
  // Four backslashes in the source match one in the output: inner line ends appear as visible
  // escapes, leaving just two real lines.
  EXPECT_TRUE(std::regex_match(out, std::regex(std::string("log: ") + kStamp + " File server stopped\n" + "log: " +
                                               kStamp + " two\\\\nlines\\\\r\n")))
      << out;
}

TEST(Logger, FatalPrintsThenEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads standard error
        platform::ServiceLogger().Fatal("Could not serve: boom");
      },
      ::testing::ExitedWithCode(1), std::string("log: ") + kStamp + " Could not serve: boom\n");
}

}  // namespace
