/*
 * Turns archive values into option values, answering nothing when the kind or range does not fit,
 * so a caller can tell a refused value from an empty one. IsPlainText and IsDigest judge bare
 * texts; PlainText, Digest and Users test the archive kind before relying on them. No function
 * here keeps state between calls.
 */
#include "VOOptionValues.hpp"

#include <QVariantMap>

#include "platform/line_writer.hpp"

namespace OptionValues {

std::optional<QVariant> Flag(const archive::Value& value) {
  if (value.kind() == archive::Value::Kind::Boolean) return QVariant(value.boolean());
  if (value.kind() == archive::Value::Kind::Integer && (value.integer() == 0 || value.integer() == 1)) {
    return QVariant(value.integer() == 1);
  }
  return std::nullopt;
}

std::optional<QVariant> Unsigned(const archive::Value& value, quint64 minimum, quint64 maximum) {
  // The sign is tested before the cast, because -1 would otherwise become 18446744073709551615.
  // Both bounds are inclusive: with 1 to 65535, 0 and 65536 are refused.
  if (value.kind() != archive::Value::Kind::Integer || value.integer() < 0) return std::nullopt;
  auto number = static_cast<quint64>(value.integer());
  if (number < minimum || number > maximum) return std::nullopt;
  return QVariant::fromValue(number);
}

bool IsPlainText(const QString& text) {
  for (QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
  }
  return true;
}

std::optional<QVariant> PlainText(const archive::Value& value) {
  if (!value.isText() || !IsPlainText(value.text())) return std::nullopt;
  return QVariant(value.text());
}

bool IsDigest(const QString& text) {
  if (text.size() != 32) return false;
  for (QChar c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

std::optional<QVariant> Digest(const archive::Value& value) {
  if (!value.isText() || !IsDigest(value.text())) return std::nullopt;
  // One letter case lets digests be compared as plain strings with those md5HexDigest makes.
  return QVariant(value.text().toLower());
}

// Names and digests are paired by index. Only a wrong kind gives nothing; a dictionary whose
// entries are all bad gives an empty map.
std::optional<QVariant> Users(const archive::Value& value, QStringList* dropped) {
  if (value.kind() != archive::Value::Kind::Dictionary) return std::nullopt;
  QVariantMap users;
  for (qsizetype i = 0; i < value.keys().size(); ++i) {
    const QString& name = value.keys()[i];
    const archive::Value& digest = value.items()[static_cast<size_t>(i)];
    // IsPlainText accepts an empty text, so an empty name needs its own test.
    if (name.isEmpty() || !IsPlainText(name) || !digest.isText() || !IsDigest(digest.text())) {
      if (dropped) dropped->append(name.isEmpty() ? QStringLiteral("\"\"") : OneLine(name));
      continue;
    }
    users.insert(name, digest.text().toLower());
  }
  return QVariant(users);
}

QString OneLine(const QString& text) {
  return QString::fromStdString(platform::EscapeLine(text.toStdString()));
}

QString OneCell(const QString& text) {
  QString result = text;
  for (QChar& c : result) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = u' ';
  }
  return result;
}

}  // namespace OptionValues
