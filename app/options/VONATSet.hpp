#pragma once
// The external port to map on the router.
#include "VOPortSet.hpp"

class VONATSet : public VOPortSet {
  Q_OBJECT

 public:
  static const QString kIdentifier;

  explicit VONATSet(QObject* parent = nullptr);

  QString identifier() const override { return kIdentifier; }
  qint64 sortOrder() const override { return 200; }
};
