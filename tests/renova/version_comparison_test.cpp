/*
 * Pins down how version strings are ordered and what the update rules make of that order. A
 * version is split into components, these are compared pairwise, and a check for letters can
 * decide the result beforehand, unless allowUnstable is set. RVIsNewerVersion and RVIsSameRelease
 * build stricter answers on top, in which trailing zeros do not count. The cases are tables, so a
 * new rule is mostly a new row with its reason. The last test covers RVUpdate, which carries a
 * version with its minimum system and download URL.
 */
#include "Renova/RVVersionComparison.hpp"

#include <gtest/gtest.h>

#include "Renova/RVUpdate.hpp"

namespace {

// A null QString is "no version"; Null() keeps the tables readable.
QString Null() { return QString(); }

// The expected value is seen from a: -1 when a is older, 0 when they rank the same, 1 when a is
// newer.
struct Order {
  QString a;
  QString b;
  qint64 expected;
  bool allowUnstable;
  const char* why;
};

// By default a version holding a letter ranks below one without, whatever the numbers, so 2.0b1 is
// below 1.0. With allowUnstable the components decide from the start: 2 beats 1 and 2.0b1 is above
// 1.0, yet 1.0b1 stays below 1.0 because a word loses to a missing component.
TEST(RVVersionComparison, OrdersVersions) {
  // The two differ in the last of 30 digits, too many for a 64-bit integer or a double to tell
  // apart.
  const QString thirty_a = QStringLiteral("1.123456789012345678901234567890");
  const QString thirty_b = QStringLiteral("1.123456789012345678901234567891");
  const Order cases[] = {
      {"1.2", "1.2", 0, false, "equal strings"},
      {Null(), "1.0", -1, false, "nil is lowest"},
      {Null(), Null(), 0, false, "both nil"},
      {"1.9", "1.10", -1, false, "9 and 10 compare numerically"},
      {"1.0", "1.0.0", -1, false, "a missing component loses to a number"},
      {"1", "1.0", -1, false, "the trailing 0 beats the missing component"},
      {"2.0b1", "1.0", -1, false, "a holds a letter, b does not"},
      {"1.0", "1.1b1", 1, false, "b holds a letter, a does not"},
      {"1.0b2", "1.0b10", -1, false, "both unstable: 2 below 10"},
      {"1.0a", "1.0b", -1, false, "words by string order"},
      {"1.0B", "1.0b", 0, false, "components are lower-cased"},
      {"1.0 ", "1.0", 0, false, "white space is trimmed"},
      {" 1 . 5 ", "1.5", 0, false, "white space around every part"},
      {"2.0b1", "1.0", 1, true, "allowUnstable: 2 above 1"},
      {"1.0b1", "1.0", -1, true, "allowUnstable: the word loses to the missing component"},
      {"1.0rc", "1.0", -1, true, "allowUnstable: any trailing word makes a version older"},
      {"", Null(), 1, false, "the empty text ranks above nil"},
      {"", "0", 0, false, "the empty text is the version 0"},
      {"", "0.1", -1, false, "the empty text is below 0.1"},
      {"-", "0", 0, false, "punctuation alone trims to 0"},
      {"1.0+", "1.0.0", 0, false, "a trailing plus sign is the component 0"},
      {"1..2", "1.0.2", 0, false, "an empty part is 0"},
      // Digit runs longer than any integer type compare by value, never wrapping.
      {thirty_a, thirty_b, -1, false, "30-digit components, last digit differs"},
      {thirty_b, thirty_a, 1, false, "30-digit components, reversed"},
      {"1.99999999999999999999999999999", "1.100000000000000000000000000000", -1, false, "29 nines below 30 digits"},
      {"18446744073709551616", "18446744073709551615", 1, false, "2^64 above 2^64-1"},
      {"1.01", "1.1", 0, false, "leading zeros do not change a number"},
      // Any Unicode decimal digit counts, by its value.
      {QString::fromUtf8("1.\u0669"), QString::fromUtf8("1.\u0661\u0660"), -1, false, "Arabic-Indic 9 below 10"},
      {QString::fromUtf8("1.\u096f"), "1.10", -1, false, "Devanagari 9 below 10"},
      {QString::fromUtf8("\U0001D7D9.0"), "1.0", 0, false, "a digit beyond the basic plane is still 1"},
      {QString::fromUtf8("\U0001D7D9.0"), "0.9", 1, false, "and it is no letter"},
      // Letters of any script make a version unstable.
      {QString::fromUtf8("2.0\u03b2"), "1.0", -1, false, "Greek beta"},
      {QString::fromUtf8("2.0\u0431"), "1.0", -1, false, "Cyrillic be"},
      {QString::fromUtf8("2.0\u03b2"), "1.0", 1, true, "Greek beta, allowUnstable"},
  };
  for (const Order& c : cases) {
    RVVersionComparison comparison;
    comparison.setAllowUnstable(c.allowUnstable);
    EXPECT_EQ(comparison.compareVersion(c.a, c.b), c.expected)
        << c.why << ": '" << c.a.toStdString() << "' against '" << c.b.toStdString() << "'";
    // The ordering is antisymmetric.
    EXPECT_EQ(comparison.compareVersion(c.b, c.a), -c.expected) << c.why << " (reversed)";
  }
}

TEST(RVVersionComparison, SplitsVersionsIntoComponents) {
  struct Split {
    QString version;
    QStringList components;
  };
  // A version splits at dots and wherever digits meet other characters; each piece is then trimmed
  // and lower-cased. In "1.0-(b)" the piece "-(b)" trims to "b", while in "1.0+" the piece "+"
  // trims to nothing and counts as 0. White space around a number adds no component.
  const Split cases[] = {
      {"1.2.3", {"1", "2", "3"}},
      {"1.0b2", {"1", "0", "b", "2"}},
      {"2.0-RC.1", {"2", "0", "rc", "1"}},
      {"1.0+", {"1", "0", "0"}},
      {"1..2", {"1", "0", "2"}},
      {" 1 . 5 ", {"1", "5"}},
      {"10a", {"10", "a"}},
      {"", {"0"}},
      {"-", {"0"}},
      {"1.0 beta 2", {"1", "0", "beta", "2"}},
      {"1.0-(b)", {"1", "0", "b"}},
  };
  RVVersionComparison comparison;
  for (const Split& c : cases) {
    EXPECT_EQ(comparison.versionComponentsFromString(c.version), c.components) << c.version.toStdString();
  }
}

TEST(RVVersionComparison, ComparesComponentsAndFindsLetters) {
  RVVersionComparison comparison;
  struct Component {
    QString a;
    QString b;
    qint64 expected;
  };
  // Any word ranks below a missing component, and a missing component below any number. "B"
  // against "b" gives -1 because single components are compared as they stand; lower-casing
  // happens earlier, when a version is split.
  const Component cases[] = {
      {"1", Null(), 1},  {"b", Null(), -1}, {Null(), "1", -1}, {Null(), "b", 1}, {Null(), Null(), 0},
      {"1", "b", 1},     {"b", "1", -1},    {"b", "b", 0},     {"a", "b", -1},  {"B", "b", -1},
  };
  for (const Component& c : cases) {
    EXPECT_EQ(comparison.compareComponent(c.a, c.b), c.expected)
        << "'" << c.a.toStdString() << "' against '" << c.b.toStdString() << "'";
  }
  // No version at all counts as stable, as do digits with punctuation between them.
  EXPECT_FALSE(comparison.isUnstableVersion(Null()));
  EXPECT_FALSE(comparison.isUnstableVersion("1.0-2+3"));
  EXPECT_TRUE(comparison.isUnstableVersion("1.0b"));
  EXPECT_TRUE(comparison.isUnstableVersion(QString::fromUtf8("1.0\u3042")));  // Hiragana
  EXPECT_TRUE(comparison.isUnstableVersion(QString::fromUtf8("1.0\u0301")));  // a combining mark
}

// A candidate must be above the installed version both with and without allowUnstable. 1.9 over
// 2.0b1 passes the default ordering, since it has no letter, but fails the other because 1 is
// below 2. 2.0b1 over 1.0 fails the other way round.
TEST(RVIsNewerVersion, OffersAndAcceptsOnlyWhatBothOrderingsCallNewer) {
  struct Case {
    QString candidate;
    QString installed;
    bool newer;
  };
  const Case cases[] = {
      {"2.0", "1.0", true},
      {"1.0", "1.0", false},
      {"1.0.1", "1.0", true},
      {"1.9", "2.0b1", false},  // stable, but lower: a downgrade
      {"2.0", "2.0b1", true},
      {"2.0b2", "2.0b1", true},
      {"2.0b1", "1.0", false},  // a test release never replaces a stable one
      {"0.1", Null(), true},
      // Trailing zeros name the same release: 2.0.0 is not offered over 2.0, nor the reverse.
      {"2.0.0", "2.0", false},
      {"2.0", "2.0.0", false},
      {"2", "2.0.0.0", false},
      {"2.0.1", "2.0", true},
      {"2.0.0.1", "2", true},
      {"10.0", "9.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate.toStdString() + " over " + c.installed.toStdString());
    EXPECT_EQ(RVIsNewerVersion(c.candidate, c.installed), c.newer);
  }
}

// Zeros at the end are ignored even after a word, so 1.0b0 and 1.0b are the same release.
// Components stay separate, so 8.0 is not 80. A missing version is the same as nothing, not even
// another missing one.
TEST(RVIsSameRelease, TrailingZerosAloneDoNotMakeAnotherRelease) {
  struct Case {
    QString a;
    QString b;
    bool same;
  };
  const Case cases[] = {
      {"8.0", "8.0", true},    {"8.0", "8.0.0", true},  {"8", "8.0.0", true},    {"8.0.0", "8.0", true},
      {"8.0", "7.5", false},   {"8.0", "8.0.1", false}, {"8.0", "80", false},    {"1.0b0", "1.0b", true},
      {"2.0b1", "2.0b1.0", true}, {"2.0b1", "2.0", false}, {"0", "0.0", true},   {"8.0", Null(), false},
      {Null(), Null(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.toStdString() + " and " + c.b.toStdString());
    EXPECT_EQ(RVIsSameRelease(c.a, c.b), c.same);
    // The order of the arguments must not matter.
    EXPECT_EQ(RVIsSameRelease(c.b, c.a), c.same);
  }
  // The ordering itself stays as it is: a trailing zero makes a version newer there.
  EXPECT_EQ(RVVersionComparison().compareVersion("8.0", "8.0.0"), -1);
}

TEST(RVUpdate, KeepsAnyValueIncludingNone) {
  auto update = RVUpdate::updateWithVersion("2.0", "12.0.0", QUrl("https://example.invalid/Ostrel-2.0.pkg"));
  EXPECT_EQ(update->revision(), "2.0");
  EXPECT_EQ(update->minimumSystemVersion(), "12.0.0");
  EXPECT_EQ(update->downloadURL(), QUrl("https://example.invalid/Ostrel-2.0.pkg"));
  EXPECT_TRUE(update->description().endsWith("{2.0, 12.0.0, https://example.invalid/Ostrel-2.0.pkg}"))
      << update->description().toStdString();
  // The object's address follows and changes from run to run, so the start and the end of the text
  // are checked separately.
  EXPECT_TRUE(update->description().startsWith("<RVUpdate: 0x"));

  // A null string and an empty URL are kept as given, and the description shows them as "(null)".
  RVUpdate empty(Null(), Null(), QUrl());
  EXPECT_TRUE(empty.revision().isNull());
  EXPECT_TRUE(empty.description().endsWith("{(null), (null), (null)}")) << empty.description().toStdString();
  // A value that looks like a format stays as it is.
  empty.setRevision("%1 %@");
  // Filling a template with chained QString::arg calls would break this: the "%1" inside the
  // inserted revision would be taken for a placeholder by a later call.
  EXPECT_TRUE(empty.description().endsWith("{%1 %@, (null), (null)}")) << empty.description().toStdString();
}

}  // namespace
