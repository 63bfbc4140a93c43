#include "VONATSet.hpp"

#include "VOOptionValues.hpp"

const QString VONATSet::kIdentifier = QStringLiteral("nat");

VONATSet::VONATSet(QObject* parent) : VOOptionSet(parent) { finishInitialisation(); }

QStringList VONATSet::optionKeys() const { return VOOptionSet::optionKeys() << QStringLiteral("port"); }

QVariantMap VONATSet::optionDefaults() const {
  QVariantMap defaults = VOOptionSet::optionDefaults();
  defaults.insert(QStringLiteral("port"), QVariant::fromValue(kDefaultPort));
  return defaults;
}

void VONATSet::setPort(quint64 port) { changeOption(QStringLiteral("port"), port_, port, &VONATSet::portChanged); }

std::optional<QVariant> VONATSet::optionFromArchive(const QString& key, const archive::Value& value,
                                                          foundation::Error* error) const {
  if (key == QLatin1String("port")) return OptionValues::Unsigned(value, OptionValues::kPortMinimum, OptionValues::kPortMaximum);
  return VOOptionSet::optionFromArchive(key, value, error);
}
