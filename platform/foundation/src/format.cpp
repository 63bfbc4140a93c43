#include "foundation/format.hpp"

namespace foundation {

namespace {

// Length of the conversion at `at` (just after '%' and an optional position): "@", "d", "ld",
// "lld" and the like; 0 when there is none.
qsizetype ConversionLength(QStringView format, qsizetype at) {
  qsizetype length = 0;
  while (length < 2 && at + length < format.size() && format[at + length] == u'l') ++length;
  if (at + length >= format.size()) return 0;
  const QChar conversion = format[at + length];
  if (conversion == u'@' && length == 0) return 1;
  if (conversion == u'd' || conversion == u'i' || conversion == u'u') return length + 1;
  return 0;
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
    qsizetype at = percent + 1;
    if (at < format.size() && format[at] == u'%') {
      result += u'%';
      i = at + 1;
      continue;
    }
    // An optional position: digits 1-9 followed by '$'.
    qsizetype position = -1;
    if (at + 1 < format.size() && format[at] >= u'1' && format[at] <= u'9' && format[at + 1] == u'$') {
      position = format[at].unicode() - u'1';
      at += 2;
    }
    const qsizetype length = ConversionLength(format, at);
    const qsizetype end = at + length;
    const qsizetype index = position >= 0 ? position : next;
    if (length == 0 || index >= arguments.size()) {
      // Not a specifier, or no argument for it: keep the text as it stands.
      if (length > 0 && position < 0) ++next;
      result += format.mid(percent, (length == 0 ? at : end) - percent);
      i = length == 0 ? at : end;
      continue;
    }
    if (position < 0) ++next;
    result += arguments[index].text();
    i = end;
  }
  return result;
}

}  // namespace foundation
