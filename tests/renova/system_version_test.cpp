/*
 * Checks how the text of an os-release file becomes a three-number system version, and how that
 * version then ranks against the minimum a feed asks for.
 */
#include "Renova/RVSystemVersion.hpp"

#include <gtest/gtest.h>

#include "Renova/RVVersionComparison.hpp"

namespace {

TEST(RVSystemVersion, ReadsTheDistributionsVersionAsThreeNumbers) {
  struct Case {
    const char* osRelease;
    QString expected;  // null: no version
  };
  // Missing numbers are filled with 0 and extra ones cut: "22.04" loses its leading zero and
  // becomes 22.4.0, while "2023.1.7.9" becomes 2023.1.7. A repeated key takes its last value.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", "12.0.0"},
      {"NAME=Ubuntu\nVERSION_ID=\"22.04\"\n", "22.4.0"},
      {"VERSION_ID=3.19.1\n", "3.19.1"},
      {"VERSION_ID='2023.1.7.9'\n", "2023.1.7"},
      {"VERSION_ID=\"12-beta\"\n", "12.0.0"},
      {"VERSION_ID=\"40.1rc\"\n", "40.1.0"},
      {"VERSION_ID=123456789012345678901234567890\n", "123456789012345678901234567890.0.0"},
      {"# VERSION_ID=9\n  VERSION_ID=\"11\"  \n", "11.0.0"},
      {"VERSION_ID=1\nVERSION_ID=2\n", "2.0.0"},
      {"ID=debian\nPRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\n", QString()},
      {"VERSION_ID=rolling\n", QString()},
      {"", QString()},
  };
  for (const Case& c : cases) {
    QString version = RVSystemVersionFromOSRelease(QByteArray(c.osRelease));
    EXPECT_EQ(version, c.expected) << c.osRelease;
    // QString calls a null and an empty string equal, so "no version" needs this separate check.
    EXPECT_EQ(version.isNull(), c.expected.isNull()) << c.osRelease;
  }
}

TEST(RVSystemVersion, ComparesWithAFeedsMinimumByTheVersionOrdering) {
  RVVersionComparison comparison;
  QString system = RVSystemVersionFromOSRelease("VERSION_ID=\"22.04\"\n");
  // The system reads as 22.4.0, whose extra 0 outranks the component that "22.4" lacks.
  EXPECT_EQ(comparison.compareVersion(system, "22.4"), 1);
  EXPECT_EQ(comparison.compareVersion(system, "22.4.0"), 0);
  EXPECT_EQ(comparison.compareVersion(system, "22.10"), -1);
  EXPECT_EQ(comparison.compareVersion(system, "20.04.6"), 1);
  // This machine's own file gives a version or, on a rolling release, none.
  QString here = RVSystemVersion();
  if (!here.isNull()) { EXPECT_EQ(here.count('.'), 2) << here.toStdString(); }
}

}  // namespace
