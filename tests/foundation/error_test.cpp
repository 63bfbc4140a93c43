/*
 * Checks that an Error's text joins domain, code and description with the cause in parentheses,
 * and that equality covers the failure reason.
 */
#include "foundation/error.hpp"

#include <gtest/gtest.h>

namespace {

using foundation::Error;

TEST(Error, TextTakesDomainAndDescriptionAsTheyStand) {
  // The %1, %2 and %@ inside these texts would be substituted if text() were built by chained arg
  // calls.
  const Error cause(QStringLiteral("peer %1"), 2, QStringLiteral("lost %2 of %3"));
  const Error error(QStringLiteral("ipc.connection"), 1, QStringLiteral("The service said %@"), cause);
  EXPECT_EQ(error.text(), QStringLiteral("ipc.connection 1: The service said %@ (peer %1 2: lost %2 of %3)"));
  EXPECT_EQ(Error().text(), QString());
}

TEST(Error, EqualityCoversTheFailureReason) {
  Error a(QStringLiteral("VeskActivityController"), -1, QStringLiteral("restart"));
  Error b = a;
  EXPECT_EQ(a, b);
  b.setLocalizedFailureReason(QStringLiteral("Activity 'a/1' already exists."));
  EXPECT_FALSE(a == b);
  EXPECT_EQ(b.localizedFailureReason(), QStringLiteral("Activity 'a/1' already exists."));
}

}  // namespace
