/*
 * Gives the formatters one way to read an integer from a variant, trying a whole number first and
 * a real number second.
 */
#include "VOLogFormatter.hpp"

std::optional<qint64> VOLogFormatter::IntegerValue(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QString:
    case QMetaType::QByteArray: {
      bool ok = false;
      const qint64 number = value.toLongLong(&ok);
      if (ok) return number;
      // A text such as "404.0" or a fractional number: its whole part.
      const double real = value.toDouble(&ok);
      // Casting a double outside the qint64 range is undefined; these limits lie just inside it,
      // and NaN fails the comparison too.
      if (ok && real >= -9.2e18 && real <= 9.2e18) return static_cast<qint64>(real);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}
