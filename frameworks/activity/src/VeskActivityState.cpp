/*
 * Stamps a message with the current UTC time and renders it as text for descriptions and the
 * pasteboard.
 */
#include "VeskActivity/VeskActivityState.hpp"

#include "foundation/format.hpp"
#include "foundation/pasteboard.hpp"

VeskActivityState::VeskActivityState(QString message)
    : date_(QDateTime::currentDateTimeUtc()), message_(std::move(message)) {}

QString VeskActivityState::DateText(const QDateTime& date) {
  // Converting first makes the fixed "+0000" true: 10:30:00 at one hour ahead of UTC is written as
  // "09:30:00 +0000".
  return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
}

QString VeskActivityState::description() const {
  return foundation::Format(u"(%@: %@)", {DateText(date_), message_});
}

QStringList VeskActivityState::writableTypesForPasteboard() { return {foundation::kPasteboardTypeString}; }

QVariant VeskActivityState::pasteboardPropertyListForType(const QString&) const { return pasteboardString(); }

QString VeskActivityState::pasteboardString() const {
  return foundation::Format(u"%@\t%@", {DateText(date_), message_});
}
