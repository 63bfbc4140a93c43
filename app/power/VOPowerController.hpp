#pragma once
// Keeps the computer from idle sleep while the user allows it (the user default
// "keep-awake", YES unless changed) and at least one registered client prevents sleep.
//
// It holds at most one assertion: an idle inhibitor of the login manager
// (org.freedesktop.login1 Manager.Inhibit("idle", …, "block")), which is a file descriptor
// that lasts until it is closed. The descriptor is kept close-on-exec, so no child process
// holds the computer awake after the application lets go. The call is asynchronous; while it
// is under way no second one is made, and a reply that comes after the need has passed is
// closed at once.
//
// When the bus cannot be reached or the login manager refuses, one "[ERROR]" line with the
// bus error's name is logged and the controller stays inactive; the next change of the user
// default or of a client tries again. Until then `failure` says why in words, and every
// client that has a "keepAwakeProblem" property is told the same text (empty once the
// computer is kept awake, or no longer needs to be).
//
// Main thread only: clients announce `preventSleep` on the main thread, and the reply of the
// bus call is delivered there.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QDBusPendingCallWatcher;

class VOPowerController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool active READ active NOTIFY activeChanged)
  Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)

 public:
  // The user default that allows keeping the computer awake.
  static const QString kKeepAwakeKey;

  // Registers "keep-awake" YES and evaluates at once. `busAddress` is the bus that carries
  // the login manager; empty means the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
  explicit VOPowerController(const QString& busAddress = {}, QObject* parent = nullptr);
  // Releases a held assertion.
  ~VOPowerController() override;

  // `client` must adopt VOPowerClient. Adding one that is registered already, or removing
  // one that is not, changes nothing; a client that is destroyed leaves the set by itself.
  void addClient(QObject* client);
  void removeClient(QObject* client);
  QList<QObject*> clients() const;

  // True while the assertion is held.
  bool active() const { return inhibitor_ >= 0; }
  // Why the computer is not kept awake although it should be; empty otherwise.
  QString failure() const { return failure_; }
  // "keep-awake" is YES and at least one client prevents sleep.
  bool shouldKeepAwake() const;

 public slots:
  // Starts the assertion when it should be held, else stops it.
  void evaluateClients();

 signals:
  void activeChanged(bool active);
  void failureChanged(const QString& failure);

 private:
  void startAssertion();
  void stopAssertion();
  void inhibitFinished(QDBusPendingCallWatcher* call);
  void setInhibitor(int descriptor);
  // Logs the bus error and shows its text as the failure.
  void inhibitFailed(const QString& name, const QString& message);
  void setFailure(const QString& failure);

  QString busAddress_;
  QList<QPointer<QObject>> clients_;
  int inhibitor_ = -1;                          // the login manager's descriptor; -1 while none is held
  QDBusPendingCallWatcher* pending_ = nullptr;  // the Inhibit call under way
  QString failure_;
};
