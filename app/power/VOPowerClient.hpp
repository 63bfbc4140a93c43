#pragma once
// What the power controller asks of an object that may keep the computer awake: a QObject
// with a read-only `preventSleep` property whose NOTIFY signal announces every change.
#include <QtPlugin>

class VOPowerClient {
 public:
  virtual ~VOPowerClient() = default;
  // True while the object needs the computer to stay awake (a site document: while it
  // publishes its site).
  virtual bool preventSleep() const = 0;
};

#define VOPowerClient_iid "vesk.ostrel.VOPowerClient"
Q_DECLARE_INTERFACE(VOPowerClient, VOPowerClient_iid)
