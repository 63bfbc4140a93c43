#include "foundation/format.hpp"

namespace foundation {

namespace {

bool IsDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// A specifier after its '%': [position$] [flags] [width] [length] conversion.
struct Specifier {
  qsizetype end = 0;        // index just past the specifier; 0 when there is none
  qsizetype position = -1;  // 0-based, -1 for "the next argument"
  bool zero = false;        // pad numbers with zeros (after a sign)
  bool left = false;        // pad on the right
  qsizetype width = 0;
  bool number = false;
};

Specifier Parse(QStringView format, qsizetype at) {
  Specifier spec;
  const qsizetype size = format.size();
  // A position: digits without a leading zero, then '$'.
  qsizetype digits = at;
  while (digits < size && IsDigit(format[digits])) ++digits;
  if (digits > at && digits < size && format[digits] == u'$' && format[at] != u'0') {
    spec.position = format.mid(at, digits - at).toLongLong() - 1;
    at = digits + 1;
  }
  while (at < size && (format[at] == u'0' || format[at] == u'-')) {
    (format[at] == u'0' ? spec.zero : spec.left) = true;
    ++at;
  }
  while (at < size && IsDigit(format[at]) && spec.width < 1000) spec.width = spec.width * 10 + format[at++].digitValue();
  if (at < size && IsDigit(format[at])) return {};  // an absurd width
  qsizetype length = 0;
  while (length < 2 && at + length < size && format[at + length] == u'l') ++length;
  at += length;
  if (at >= size) return {};
  const QChar conversion = format[at];
  if ((conversion == u'@' || conversion == u's') && length == 0) {
    spec.end = at + 1;
  } else if (conversion == u'd' || conversion == u'i' || conversion == u'u') {
    spec.end = at + 1;
    spec.number = true;
  }
  return spec;
}

QString Padded(const QString& text, const Specifier& spec) {
  if (text.size() >= spec.width) return text;
  const qsizetype fill = spec.width - text.size();
  if (spec.left) return text + QString(fill, u' ');
  if (spec.zero && spec.number) {
    const qsizetype sign = text.startsWith(u'-') || text.startsWith(u'+') ? 1 : 0;
    return text.left(sign) + QString(fill, u'0') + text.mid(sign);
  }
  return QString(fill, u' ') + text;
}

}  // namespace

QString Format(QStringView format, const FormatArguments& arguments) {
  QString result;
  result.reserve(format.size());
  qsizetype next = 0;  // the next argument taken in order
  qsizetype i = 0;
  while (i < format.size()) {
    const qsizetype percent = format.indexOf(u'%', i);
    if (percent < 0) {
      result += format.mid(i);
      break;
    }
    result += format.mid(i, percent - i);
    if (percent + 1 < format.size() && format[percent + 1] == u'%') {
      result += u'%';
      i = percent + 2;
      continue;
    }
    const Specifier spec = Parse(format, percent + 1);
    if (spec.end == 0) {
      // Not a specifier: the percent sign stands for itself.
      result += u'%';
      i = percent + 1;
      continue;
    }
    const qsizetype index = spec.position >= 0 ? spec.position : next++;
    if (index < arguments.size()) {
      result += Padded(arguments[index].text(), spec);
    } else {
      // No argument for it: keep the specifier as written.
      result += format.mid(percent, spec.end - percent);
    }
    i = spec.end;
  }
  return result;
}

}  // namespace foundation
