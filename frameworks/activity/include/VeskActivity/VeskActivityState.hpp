#pragma once
// One entry of an activity's history: when it was made, its text, and whether it reports an
// error. A value; an activity stores a new one for each entry.
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

class VeskActivityState {
 public:
  // The null state ("no state yet"): no date, no message.
  VeskActivityState() = default;
  // Dated now, not an error. The message is stored as it is, never used as a format.
  explicit VeskActivityState(QString message);
  static VeskActivityState stateWithMessage(const QString& message) { return VeskActivityState(message); }

  bool isNull() const { return !date_.isValid(); }
  const QDateTime& date() const { return date_; }
  const QString& message() const { return message_; }
  bool isError() const { return is_error_; }
  void setIsError(bool isError) { is_error_ = isError; }

  // "(date: message)".
  QString description() const;
  // Plain text only.
  static QStringList writableTypesForPasteboard();
  // "date<TAB>message", whatever the type.
  QVariant pasteboardPropertyListForType(const QString& type) const;
  QString pasteboardString() const;

  // The written form of dates in these texts: "2024-03-01 09:30:00 +0000" (UTC).
  static QString DateText(const QDateTime& date);

  friend bool operator==(const VeskActivityState& a, const VeskActivityState& b) {
    return a.date_ == b.date_ && a.message_ == b.message_ && a.is_error_ == b.is_error_;
  }

 private:
  QDateTime date_;
  QString message_;
  bool is_error_ = false;
};

Q_DECLARE_METATYPE(VeskActivityState)
