#pragma once
// The local TCP port of the published site.
#include "VOPortSet.hpp"

class VOLocalPortSet : public VOPortSet {
  Q_OBJECT

 public:
  static const QString kIdentifier;

  explicit VOLocalPortSet(QObject* parent = nullptr);

  QString identifier() const override { return kIdentifier; }
  qint64 sortOrder() const override { return 100; }
};
