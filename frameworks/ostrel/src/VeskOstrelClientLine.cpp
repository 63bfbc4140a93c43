#include "VeskOstrel/VeskOstrelClientLine.hpp"

#include <QList>
#include <charconv>
#include <cmath>

namespace {

// The text after `tag`, trimmed of white space and newline characters at both ends.
QString Rest(const QByteArray& line, const char* tag) {
  return QString::fromUtf8(line.mid(qsizetype(std::strlen(tag)))).trimmed();
}

// The decimal number at the start of `text`; 0 when it does not start with one. Read without
// the C locale, which the application takes from the environment.
double LeadingNumber(const QString& text) {
  QByteArray bytes = text.toLatin1();
  const char* begin = bytes.constData();
  const char* end = begin + bytes.size();
  bool negative = false;
  if (begin != end && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  if (begin != end && *begin == '-') return 0;  // from_chars would take a second sign
  double value = 0;
  auto [at, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || at == begin) return 0;
  return negative ? -value : value;
}

}  // namespace

std::optional<VeskOstrelClientLine> VeskOstrelClientLine::Parse(const QByteArray& line) {
  VeskOstrelClientLine parsed;
  if (line.startsWith("[IP]")) {
    QStringList fields = Rest(line, "[IP]").split(QLatin1Char('|'));
    if (fields.size() < 5) return std::nullopt;
    parsed.kind = Kind::Interface;
    parsed.interface = VeskOstrelNetworkInterface(fields[0], fields[1], fields[2], fields[3] == QLatin1String("1"), fields[4]);
    return parsed;
  }
  if (line.startsWith("[EXPIRES]")) {
    parsed.kind = Kind::Expires;
    parsed.expires = LeadingNumber(Rest(line, "[EXPIRES]"));
    return parsed;
  }
  static const struct {
    const char* tag;
    Kind kind;
  } kTexts[] = {{"[STATUS]", Kind::Status}, {"[MSG]", Kind::Message}, {"[DOMAIN]", Kind::Domain}};
  for (const auto& [tag, kind] : kTexts) {
    if (!line.startsWith(tag)) continue;
    parsed.kind = kind;
    parsed.text = Rest(line, tag);
    // The domain becomes part of every published address: an empty one clears it, anything
    // but a host name is dropped.
    if (kind == Kind::Domain && !parsed.text.isEmpty() && !VeskOstrelIsHostName(parsed.text)) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

bool VeskOstrelIsHostName(QStringView name) {
  if (name.isEmpty() || name.size() > 253) return false;
  for (QStringView label : name.split(QLatin1Char('.'))) {
    if (label.isEmpty() || label.size() > 63) return false;
    if (label.front() == QLatin1Char('-') || label.back() == QLatin1Char('-')) return false;
    for (QChar c : label) {
      bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                     (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
      if (!allowed) return false;
    }
  }
  return true;
}

QDateTime VeskOstrelClampExpiry(double seconds, const QDateTime& now, std::chrono::seconds floor) {
  constexpr double kLatest = 253402300799.0;  // 9999-12-31 23:59:59 UTC
  if (!std::isfinite(seconds) || seconds * 1000.0 <= double(now.toMSecsSinceEpoch())) {
    return QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
  }
  const QDateTime earliest = now.addSecs(floor.count());
  if (seconds < double(earliest.toSecsSinceEpoch())) return earliest.toUTC();
  return QDateTime::fromMSecsSinceEpoch(qint64(std::min(seconds, kLatest) * 1000.0), Qt::UTC);
}
