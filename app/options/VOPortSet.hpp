#pragma once
// What the two port kinds share: one option, `port`, a TCP port (1 to 65535), 50123 by
// default. The kinds differ only in identifier and place.
#include "VOOptionSet.hpp"

class VOPortSet : public VOOptionSet {
  Q_OBJECT
  Q_PROPERTY(quint64 port READ port WRITE setPort NOTIFY portChanged)

 public:
  static constexpr quint64 kDefaultPort = 50123;

  QStringList optionKeys() const override;
  QVariantMap optionDefaults() const override;

  quint64 port() const { return port_; }
  void setPort(quint64 port);

 signals:
  void portChanged();

 protected:
  explicit VOPortSet(QObject* parent = nullptr) : VOOptionSet(parent) {}
  std::optional<QVariant> optionFromArchive(const QString& key, const archive::Value& value,
                                            foundation::Error* error) const override;

 private:
  quint64 port_ = 0;
};
