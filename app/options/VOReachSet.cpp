/*
 * Keeps one number for who may reach the site and adds its key, default and decoding to those of
 * the base set. The three boolean setters all go through setReach, so reach_ is the only state
 * behind the flags.
 */
#include "VOReachSet.hpp"

#include "VOOptionValues.hpp"

const QString VOReachSet::kIdentifier = QStringLiteral("reach");

VOReachSet::VOReachSet(QObject* parent) : VOOptionSet(parent) { finishInitialisation(); }

QStringList VOReachSet::optionKeys() const { return VOOptionSet::optionKeys() << QStringLiteral("reach"); }

QVariantMap VOReachSet::optionDefaults() const {
  QVariantMap defaults = VOOptionSet::optionDefaults();
  // The braces make the stored type quint64, the type of reach_, instead of the enum's own type.
  defaults.insert(QStringLiteral("reach"), QVariant::fromValue(quint64{LocalNetwork}));
  return defaults;
}

void VOReachSet::setReach(quint64 reach) { changeOption(QStringLiteral("reach"), reach_, reach, &VOReachSet::reachChanged); }

void VOReachSet::setReachComputer(bool on) {
  if (on) setReach(Computer);
}

void VOReachSet::setReachLocalNetwork(bool on) {
  if (on) setReach(LocalNetwork);
}

void VOReachSet::setReachOstrel(bool on) {
  if (on) setReach(Ostrel);
}

std::optional<QVariant> VOReachSet::optionFromArchive(const QString& key, const archive::Value& value,
                                                      foundation::Error* error) const {
  if (key == QLatin1String("reach")) return OptionValues::Unsigned(value, 0, OptionValues::kReachMaximum);
  return VOOptionSet::optionFromArchive(key, value, error);
}
