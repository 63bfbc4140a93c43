/*
 * Keeps one text option, `domain`, in memory only: setDomain announces changes through
 * changeOption, while encoding and decoding are overridden so that no archive carries or supplies
 * the value.
 */
#include "VOOstrelSet.hpp"

const QString VOOstrelSet::kIdentifier = QStringLiteral("ostrel");

VOOstrelSet::VOOstrelSet(QObject* parent) : VOOptionSet(parent) { finishInitialisation(); }

QStringList VOOstrelSet::optionKeys() const { return VOOptionSet::optionKeys() << QStringLiteral("domain"); }

QVariantMap VOOstrelSet::optionDefaults() const {
  QVariantMap defaults = VOOptionSet::optionDefaults();
  defaults.insert(QStringLiteral("domain"), QString(QLatin1String("")));
  return defaults;
}

void VOOstrelSet::setDomain(const QString& domain) {
  changeOption(QStringLiteral("domain"), domain_, domain, &VOOstrelSet::domainChanged);
}

void VOOstrelSet::encodeOptions(archive::KeyedArchiver&, const QString&) const {}

foundation::Error VOOstrelSet::decodeOptions(const archive::KeyedUnarchiver&, const QString&) {
  // The archive is not consulted; a host name held before the reading gives way to the default.
  revertToInitialValues();
  return {};
}
