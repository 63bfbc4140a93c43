#pragma once
// Checks of option values that come from outside: a document file or a paste from another
// program. Each answers the option's value, or nothing when the archive value is of the
// wrong kind or out of range.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "archive/value.hpp"

namespace OptionValues {

constexpr quint64 kPortMinimum = 1;
constexpr quint64 kPortMaximum = 65535;
constexpr quint64 kReachMaximum = 2;

// A flag: a boolean, or the whole number 0 or 1.
std::optional<QVariant> Flag(const archive::Value& value);
// A whole number from `minimum` to `maximum`, as an unsigned 64-bit option.
std::optional<QVariant> Unsigned(const archive::Value& value, quint64 minimum, quint64 maximum);
// A text without control characters.
std::optional<QVariant> PlainText(const archive::Value& value);
// A password digest: 32 hexadecimal digits, answered in lower case.
std::optional<QVariant> Digest(const archive::Value& value);
// User names (plain, non-empty texts) to digests. An entry that is neither is left out on
// its own and its name (on one line) added to `dropped`; the others stay.
std::optional<QVariant> Users(const archive::Value& value, QStringList* dropped = nullptr);

bool IsDigest(const QString& text);
bool IsPlainText(const QString& text);

// `text` on one line (line breaks escaped), for log lines.
QString OneLine(const QString& text);
// `text` as one cell of tab-separated text: tabs and line breaks become blanks.
QString OneCell(const QString& text);

}  // namespace OptionValues
