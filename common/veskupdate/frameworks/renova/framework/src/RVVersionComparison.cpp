#include "Renova/RVVersionComparison.hpp"

#include <QChar>
#include <QList>

namespace {

using CodePoints = QList<char32_t>;

CodePoints ToCodePoints(const QString& text) {
  CodePoints points;
  points.reserve(text.size());
  for (char32_t point : text.toUcs4()) points.append(point);
  return points;
}

QString FromCodePoints(const CodePoints& points, qsizetype from, qsizetype to) {
  return QString::fromUcs4(points.constData() + from, to - from);
}

bool IsDigit(char32_t point) { return QChar::isDigit(point); }
bool IsSpace(char32_t point) { return QChar::isSpace(point); }
// Letters and combining marks, as the unstable test counts them.
bool IsLetter(char32_t point) { return QChar::isLetter(point) || QChar::isMark(point); }
bool IsAlphanumeric(char32_t point) { return IsLetter(point) || QChar::isNumber(point); }

bool HoldsDigit(const QString& text) {
  for (char32_t point : text.toUcs4()) {
    if (IsDigit(point)) return true;
  }
  return false;
}

qint64 Sign(qint64 value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Trims code points for which `drop` holds from both ends of [from, to).
template <typename Drop>
QString Trimmed(const CodePoints& points, qsizetype from, qsizetype to, Drop drop) {
  while (from < to && drop(points[from])) ++from;
  while (to > from && drop(points[to - 1])) --to;
  return FromCodePoints(points, from, to);
}

// Compares two runs of decimal digits by value: leading zeros dropped, then the longer run
// is larger, then digit by digit. Digits of any script count by their value.
int CompareDigitRuns(const CodePoints& a, qsizetype a_from, qsizetype a_to, const CodePoints& b, qsizetype b_from,
                     qsizetype b_to) {
  while (a_from < a_to && QChar::digitValue(a[a_from]) == 0) ++a_from;
  while (b_from < b_to && QChar::digitValue(b[b_from]) == 0) ++b_from;
  if (a_to - a_from != b_to - b_from) return a_to - a_from < b_to - b_from ? -1 : 1;
  for (; a_from < a_to; ++a_from, ++b_from) {
    int left = QChar::digitValue(a[a_from]), right = QChar::digitValue(b[b_from]);
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

// The string comparison with numeric search: runs of digits compare by numeric value,
// everything else by code point; not case-insensitive, not locale-aware. Canonically
// equivalent texts (a precomposed letter and its decomposed form) compare equal.
int CompareNumerically(const QString& left, const QString& right) {
  const CodePoints a = ToCodePoints(left.normalized(QString::NormalizationForm_C));
  const CodePoints b = ToCodePoints(right.normalized(QString::NormalizationForm_C));
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      qsizetype i_end = i, j_end = j;
      while (i_end < a.size() && IsDigit(a[i_end])) ++i_end;
      while (j_end < b.size() && IsDigit(b[j_end])) ++j_end;
      if (int order = CompareDigitRuns(a, i, i_end, b, j, j_end)) return order;
      i = i_end;
      j = j_end;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Splits one cleaned part that holds something other than digits into alternating runs.
void ScanPart(const CodePoints& part, QStringList* components) {
  qsizetype at = 0;
  while (at < part.size()) {
    while (at < part.size() && IsSpace(part[at])) ++at;
    if (at == part.size()) break;
    qsizetype end = at;
    if (IsDigit(part[at])) {
      while (end < part.size() && IsDigit(part[end])) ++end;
      components->append(Trimmed(part, at, end, IsSpace).toLower());
    } else {
      while (end < part.size() && !IsDigit(part[end])) ++end;
      QString word = Trimmed(part, at, end, [](char32_t point) { return !IsAlphanumeric(point); }).toLower();
      components->append(word.isEmpty() ? QStringLiteral("0") : word);
    }
    at = end;
  }
}

}  // namespace

QStringList RVVersionComparison::versionComponentsFromString(const QString& version) const {
  QStringList components;
  // Empty parts count: "1..2" has three.
  for (const QString& raw : version.split(QLatin1Char('.'), Qt::KeepEmptyParts)) {
    const CodePoints whole = ToCodePoints(raw);
    const CodePoints part = ToCodePoints(Trimmed(whole, 0, whole.size(), IsSpace).toLower());
    bool only_digits = true;
    for (char32_t point : part) only_digits = only_digits && IsDigit(point);
    if (only_digits) {
      components.append(part.isEmpty() ? QStringLiteral("0") : FromCodePoints(part, 0, part.size()));
    } else {
      ScanPart(part, &components);
    }
  }
  return components;
}

bool RVVersionComparison::isUnstableVersion(const QString& version) const {
  for (char32_t point : version.toUcs4()) {
    if (IsLetter(point)) return true;
  }
  return false;
}

qint64 RVVersionComparison::compareComponent(const QString& a, const QString& toComponent) const {
  const QString& b = toComponent;
  if (a.isNull() && b.isNull()) return 0;
  if (b.isNull()) return HoldsDigit(a) ? 1 : -1;
  if (a.isNull()) return HoldsDigit(b) ? -1 : 1;
  if (a == b) return 0;
  bool a_number = HoldsDigit(a), b_number = HoldsDigit(b);
  if (a_number != b_number) return a_number ? 1 : -1;
  return Sign(CompareNumerically(a, b));
}

qint64 RVVersionComparison::compareVersion(const QString& a, const QString& toVersion) const {
  const QString& b = toVersion;
  if (a.isNull() && b.isNull()) return 0;
  if (a.isNull()) return -1;
  if (b.isNull()) return 1;
  if (a == b) return 0;
  if (!allowUnstable()) {
    bool a_unstable = isUnstableVersion(a), b_unstable = isUnstableVersion(b);
    if (a_unstable != b_unstable) return a_unstable ? -1 : 1;
  }
  const QStringList left = versionComponentsFromString(a);
  const QStringList right = versionComponentsFromString(b);
  for (qsizetype i = 0; i < left.size() || i < right.size(); ++i) {
    QString component_a = i < left.size() ? left[i] : QString();
    QString component_b = i < right.size() ? right[i] : QString();
    if (qint64 order = compareComponent(component_a, component_b)) return order;
  }
  return 0;
}

qint64 RVCompareReleases(const QString& a, const QString& b, bool allowUnstable) {
  RVVersionComparison ordering;
  ordering.setAllowUnstable(allowUnstable);
  if (a.isNull() || b.isNull()) return ordering.compareVersion(a, b);
  // The shorter version is padded with zero numbers to the other's length, so a missing
  // component counts as 0 where the other has a number (2.0 against 2.0.0: equal) and the
  // ordering is otherwise untouched (a missing component and 0 both beat a word).
  QStringList left = ordering.versionComponentsFromString(a), right = ordering.versionComponentsFromString(b);
  while (left.size() < right.size()) left << QStringLiteral("0");
  while (right.size() < left.size()) right << QStringLiteral("0");
  return ordering.compareVersion(left.join(QLatin1Char('.')), right.join(QLatin1Char('.')));
}

bool RVIsSameRelease(const QString& a, const QString& b) {
  return !a.isNull() && !b.isNull() && RVCompareReleases(a, b) == 0 && RVCompareReleases(a, b, true) == 0;
}

bool RVIsNewerVersion(const QString& candidate, const QString& installed) {
  return RVCompareReleases(candidate, installed) == 1 && RVCompareReleases(candidate, installed, true) == 1;
}
