#include "Renova/RVSystemVersion.hpp"

#include <QByteArray>
#include <QFile>
#include <QList>

namespace {

// The value of an os-release assignment: unquoted, or in single or double quotes, where a
// backslash takes the next character as it is.
QString Unquote(const QByteArray& raw) {
  QByteArray value = raw.trimmed();
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    QByteArray plain;
    for (qsizetype i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\' && i + 2 < value.size()) ++i;
      plain.append(value[i]);
    }
    value = plain;
  }
  return QString::fromUtf8(value);
}

// The number of ASCII digits at the start of `text`.
qsizetype LeadingDigits(const QString& text) {
  qsizetype end = 0;
  while (end < text.size() && text[end] >= QLatin1Char('0') && text[end] <= QLatin1Char('9')) ++end;
  return end;
}

}  // namespace

QString RVSystemVersionFromOSRelease(const QByteArray& text) {
  QString version_id;
  bool found = false;
  for (const QByteArray& line : text.split('\n')) {
    QByteArray trimmed = line.trimmed();
    if (!trimmed.startsWith("VERSION_ID=")) continue;
    version_id = Unquote(trimmed.mid(int(sizeof "VERSION_ID=") - 1));
    found = true;  // the last assignment wins, as in a shell
  }
  if (!found) return {};
  // Kept as text, leading zeros dropped: a version number may be longer than any integer.
  QStringList numbers;
  for (const QString& part : version_id.split(QLatin1Char('.'))) {
    if (numbers.size() == 3) break;
    qsizetype digits = LeadingDigits(part);
    if (digits == 0) break;
    qsizetype start = 0;
    while (start + 1 < digits && part[start] == QLatin1Char('0')) ++start;
    numbers.append(part.mid(start, digits - start));
    // "12-beta": the version's numbers end where something else begins.
    if (digits < part.size()) break;
  }
  if (numbers.isEmpty()) return {};
  while (numbers.size() < 3) numbers.append(QStringLiteral("0"));
  return numbers.join(QLatin1Char('.'));
}

QString RVSystemVersion() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    QFile file(QString::fromLatin1(path));
    if (file.open(QIODevice::ReadOnly)) return RVSystemVersionFromOSRelease(file.read(64 * 1024));
  }
  return {};
}
