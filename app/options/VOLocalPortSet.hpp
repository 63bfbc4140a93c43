#pragma once
// The local TCP port of the published site.
#include "VOOptionSet.hpp"

class VOLocalPortSet : public VOOptionSet {
  Q_OBJECT
  Q_PROPERTY(quint64 port READ port WRITE setPort NOTIFY portChanged)

 public:
  static const QString kIdentifier;
  static constexpr quint64 kDefaultPort = 50123;

  explicit VOLocalPortSet(QObject* parent = nullptr);

  QString identifier() const override { return kIdentifier; }
  qint64 sortOrder() const override { return 100; }
  QStringList optionKeys() const override;
  QVariantMap optionDefaults() const override;

  quint64 port() const { return port_; }
  void setPort(quint64 port);

 signals:
  void portChanged();

 protected:
  std::optional<QVariant> optionFromArchive(const QString& key, const archive::Value& value,
                                            foundation::Error* error) const override;

 private:
  quint64 port_ = 0;
};
