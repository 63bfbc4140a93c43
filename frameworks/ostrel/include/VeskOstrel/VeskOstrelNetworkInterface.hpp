#pragma once
// One address of this computer as the domain client reports it: the fields of an "[IP]"
// line. A value: copied freely, never changed after it is made.
#include <QMetaType>
#include <QString>

class VeskOstrelNetworkInterface {
 public:
  // How reachable the address is, as a status light: none, unavailable (red), partially
  // available (yellow), available (green).
  enum class Status { None, Unavailable, PartiallyAvailable, Available };

  VeskOstrelNetworkInterface() = default;
  // `state` is the client's word: "private", "unverified" or "verified"; any other word
  // gives Status::None.
  VeskOstrelNetworkInterface(QString protocol, QString address, QString notes, bool verified, const QString& state);

  const QString& protocol() const { return protocol_; }
  const QString& address() const { return address_; }
  const QString& note() const { return note_; }
  bool verified() const { return verified_; }
  Status state() const { return state_; }

  // True when both name the same address, whatever the letter case.
  bool sameAddress(const VeskOstrelNetworkInterface& other) const;

  friend bool operator==(const VeskOstrelNetworkInterface&, const VeskOstrelNetworkInterface&) = default;

 private:
  QString protocol_;
  QString address_;
  QString note_;
  bool verified_ = false;
  Status state_ = Status::None;
};

Q_DECLARE_METATYPE(VeskOstrelNetworkInterface)
