#pragma once
// What turns a log field's value into the text of its cell in the log view. Formatters only
// format, never fail, and hold no state of their own; main thread only.
#include <QString>
#include <QVariant>
#include <optional>

class VOLogFormatter {
 public:
  virtual ~VOLogFormatter() = default;
  virtual QString stringForObjectValue(const QVariant& value) const = 0;

 protected:
  // The integer value of a number or a numeric text; nothing for any other value.
  static std::optional<qint64> IntegerValue(const QVariant& value);
};
