#include "VOLocalPortSet.hpp"

#include "VOOptionValues.hpp"

const QString VOLocalPortSet::kIdentifier = QStringLiteral("localport");

VOLocalPortSet::VOLocalPortSet(QObject* parent) : VOOptionSet(parent) { finishInitialisation(); }

QStringList VOLocalPortSet::optionKeys() const { return VOOptionSet::optionKeys() << QStringLiteral("port"); }

QVariantMap VOLocalPortSet::optionDefaults() const {
  QVariantMap defaults = VOOptionSet::optionDefaults();
  defaults.insert(QStringLiteral("port"), QVariant::fromValue(kDefaultPort));
  return defaults;
}

void VOLocalPortSet::setPort(quint64 port) { changeOption(QStringLiteral("port"), port_, port, &VOLocalPortSet::portChanged); }

std::optional<QVariant> VOLocalPortSet::optionFromArchive(const QString& key, const archive::Value& value,
                                                          foundation::Error* error) const {
  if (key == QLatin1String("port")) return OptionValues::Unsigned(value, OptionValues::kPortMinimum, OptionValues::kPortMaximum);
  return VOOptionSet::optionFromArchive(key, value, error);
}
