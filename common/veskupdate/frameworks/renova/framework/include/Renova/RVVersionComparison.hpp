#pragma once
// The ordering of version texts, by which the framework decides whether a feed entry is
// newer than the running application and whether this system is recent enough for it.
//
// A version is split into components, each either all decimal digits (a number) or free of
// them (a word); any Unicode decimal digit counts, not only 0 to 9. Numbers compare by value
// whatever their length (never through a machine integer), a number beats a word, a missing
// component loses to a number and beats a word. Unless unstable versions are allowed, a
// version that holds a letter is older than every version that holds none.
//
// A null QString stands for "no version": it is older than every version, the empty text
// included. Everything here runs on the caller's thread.
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <atomic>

class RVVersionComparisonProtocol {
 public:
  virtual ~RVVersionComparisonProtocol() = default;
  // -1 when a is older than b, 0 when they are the same version, 1 when a is newer.
  virtual qint64 compareVersion(const QString& a, const QString& toVersion) const = 0;
};

class RVVersionComparison : public RVVersionComparisonProtocol {
 public:
  qint64 compareVersion(const QString& a, const QString& toVersion) const override;
  // Components compared on their own; a null text is a missing component.
  qint64 compareComponent(const QString& a, const QString& toComponent) const;
  QStringList versionComponentsFromString(const QString& version) const;
  // True when the text holds at least one letter (Unicode letters and marks).
  bool isUnstableVersion(const QString& version) const;

  // Off: a version with a letter is older than any without. On: letters only take part in
  // the comparison of components.
  bool allowUnstable() const { return allow_unstable_.load(); }
  void setAllowUnstable(bool allowUnstable) { allow_unstable_.store(allowUnstable); }

 private:
  std::atomic<bool> allow_unstable_{false};
};

// Versions as releases: the ordering above, except that trailing zero numbers do not count,
// so 2.0 and 2.0.0 are one release (the ordering alone calls 2.0.0 newer). A null text is
// no version, as above.
qint64 RVCompareReleases(const QString& a, const QString& b, bool allowUnstable = false);
// True when `a` and `b` name the same release: what a package is signed as must be the
// release its feed entry announced.
bool RVIsSameRelease(const QString& a, const QString& b);

// The one rule by which a version may replace the installed one, shared by discovery (what
// it offers) and the installer (what it accepts), so that nothing is offered that would be
// refused: `candidate` must be a newer release than `installed` (RVCompareReleases), and
// newer as well when letters only take part in the comparison of components. So a stable
// release never gives way to a test release, a test release gives way to a stable release
// only when its numbers are higher too (2.0b1 to 2.0, never to 1.9, which would be a
// downgrade), and 2.0.0 is not offered over 2.0.
bool RVIsNewerVersion(const QString& candidate, const QString& installed);
