#pragma once
// The host name that the domain service granted. Hidden: never listed or shown, never
// stored in a file and never taken from a paste; the document copies its host name in.
#include "VOOptionSet.hpp"

class VOOstrelSet : public VOOptionSet {
  Q_OBJECT
  Q_PROPERTY(QString domain READ domain WRITE setDomain NOTIFY domainChanged)

 public:
  static const QString kIdentifier;

  explicit VOOstrelSet(QObject* parent = nullptr);

  QString identifier() const override { return kIdentifier; }
  bool essential() const override { return true; }
  bool hidden() const override { return true; }
  QStringList optionKeys() const override;
  QVariantMap optionDefaults() const override;

  const QString& domain() const { return domain_; }
  void setDomain(const QString& domain);

  // Writes nothing; reading only reverts to the defaults.
  void encodeOptions(archive::KeyedArchiver& archiver, const QString& prefix) const override;
  foundation::Error decodeOptions(const archive::KeyedUnarchiver& unarchiver, const QString& prefix) override;

 signals:
  void domainChanged();

 private:
  QString domain_;
};
