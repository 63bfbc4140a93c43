/*
 * Adds a `port` option to the base set: archive values for it must be whole numbers within the
 * port range, and other keys are passed on to VOOptionSet.
 */
#include "VOPortSet.hpp"

#include "VOOptionValues.hpp"

namespace {
const QString kPort = QStringLiteral("port");
}  // namespace

QStringList VOPortSet::optionKeys() const { return VOOptionSet::optionKeys() << kPort; }

QVariantMap VOPortSet::optionDefaults() const {
  QVariantMap defaults = VOOptionSet::optionDefaults();
  // The constant is a quint64, so the default has the same type as the property and as the values
  // Unsigned answers.
  defaults.insert(kPort, QVariant::fromValue(kDefaultPort));
  return defaults;
}

void VOPortSet::setPort(quint64 port) { changeOption(kPort, port_, port, &VOPortSet::portChanged); }

std::optional<QVariant> VOPortSet::optionFromArchive(const QString& key, const archive::Value& value,
                                                     foundation::Error* error) const {
  if (key == kPort) return OptionValues::Unsigned(value, OptionValues::kPortMinimum, OptionValues::kPortMaximum);
  return VOOptionSet::optionFromArchive(key, value, error);
}
