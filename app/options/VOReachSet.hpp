#pragma once
// Who may reach the site: this computer (0), the local network (1) or the internet (2).
#include "VOOptionSet.hpp"

class VOReachSet : public VOOptionSet {
  Q_OBJECT
  Q_PROPERTY(quint64 reach READ reach WRITE setReach NOTIFY reachChanged)
  // One flag per reach for the view's radio buttons; setting one to true picks its reach,
  // setting it to false does nothing.
  Q_PROPERTY(bool reachComputer READ reachComputer WRITE setReachComputer NOTIFY reachChanged)
  Q_PROPERTY(bool reachLocalNetwork READ reachLocalNetwork WRITE setReachLocalNetwork NOTIFY reachChanged)
  Q_PROPERTY(bool reachOstrel READ reachOstrel WRITE setReachOstrel NOTIFY reachChanged)

 public:
  static const QString kIdentifier;
  enum Reach : quint64 { Computer = 0, LocalNetwork = 1, Ostrel = 2 };

  explicit VOReachSet(QObject* parent = nullptr);

  QString identifier() const override { return kIdentifier; }
  bool essential() const override { return true; }
  bool enabledHidden() const override { return true; }
  QStringList optionKeys() const override;
  QVariantMap optionDefaults() const override;

  quint64 reach() const { return reach_; }
  void setReach(quint64 reach);
  bool reachComputer() const { return reach_ == Computer; }
  void setReachComputer(bool on);
  bool reachLocalNetwork() const { return reach_ == LocalNetwork; }
  void setReachLocalNetwork(bool on);
  bool reachOstrel() const { return reach_ == Ostrel; }
  void setReachOstrel(bool on);

 signals:
  void reachChanged();

 protected:
  std::optional<QVariant> optionFromArchive(const QString& key, const archive::Value& value,
                                            foundation::Error* error) const override;

 private:
  quint64 reach_ = LocalNetwork;
};
