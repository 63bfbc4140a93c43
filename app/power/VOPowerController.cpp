/*
 * Turns the user default and the clients' answers into one held or released idle inhibitor. A
 * change of the default, a client's signal, and the adding, removal or destruction of a client all
 * lead to evaluateClients, which compares nothing itself but asks shouldKeepAwake and starts or
 * stops. Starting only sends the bus call; inhibitFinished takes the reply later, asks again
 * whether the need remains, and hands the descriptor to setInhibitor.
 */
#include "VOPowerController.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QMetaMethod>
#include <QMetaProperty>
#include <cerrno>
#include <cstring>

#include "VOPowerClient.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/user_defaults.hpp"

const QString VOPowerController::kKeepAwakeKey = QStringLiteral("keep-awake");

namespace {

// The name under which the controller's own connection to the bus is kept.
QString ConnectionName(const VOPowerController* controller) {
  // The object's address in hexadecimal keeps the connections of two live controllers apart, so
  // closing one leaves the other open.
  return QStringLiteral("vesk.ostrel.power.%1").arg(quintptr(controller), 0, 16);
}

// The client's `preventSleep` property, or an invalid one when it has none with a NOTIFY
// signal.
QMetaProperty PreventSleepProperty(const QObject* client) {
  const QMetaObject* meta = client->metaObject();
  // A missing property gives index -1, for which Qt returns an invalid property, caught by the
  // test below.
  const QMetaProperty property = meta->property(meta->indexOfProperty("preventSleep"));
  return property.isValid() && property.hasNotifySignal() ? property : QMetaProperty();
}

}  // namespace

VOPowerController::VOPowerController(const QString& busAddress, QObject* parent)
    : QObject(parent), busAddress_(busAddress) {
  auto& defaults = foundation::UserDefaults::Standard();
  defaults.registerDefaults({{kKeepAwakeKey, true}});
  defaults.observe(kKeepAwakeKey, this, [this](const QVariant&, const QVariant&) { evaluateClients(); });
  evaluateClients();
}

VOPowerController::~VOPowerController() {
  // A reply still under way is dropped with its watcher; its descriptor is closed with it.
  delete pending_;
  pending_ = nullptr;
  if (inhibitor_ >= 0) ::close(inhibitor_);
  QDBusConnection::disconnectFromBus(ConnectionName(this));
}

void VOPowerController::addClient(QObject* client) {
  if (!client || clients_.contains(client)) return;
  const QMetaProperty property = PreventSleepProperty(client);
  if (!qobject_cast<VOPowerClient*>(client) || !property.isValid()) {
    qWarning("VOPowerController: %s does not adopt VOPowerClient", client->metaObject()->className());
    return;
  }
  clients_.append(client);
  // setFailure writes to clients only when the text changes, so a newcomer must be given the
  // present one here.
  if (client->metaObject()->indexOfProperty("keepAwakeProblem") >= 0) client->setProperty("keepAwakeProblem", failure_);
  // The notify signal is known only at run time, as a QMetaMethod, so the slot is looked up in the
  // same form. Renaming evaluateClients or making it a plain method would break this lookup
  // without a compile error.
  const QMetaMethod evaluate = staticMetaObject.method(staticMetaObject.indexOfSlot("evaluateClients()"));
  connect(client, property.notifySignal(), this, evaluate);
  connect(client, &QObject::destroyed, this, [this](QObject* gone) {
    // Qt has already cleared the QPointer when destroyed is emitted, so null entries are removed
    // as well as matching ones.
    clients_.removeIf([gone](const QPointer<QObject>& c) { return c.isNull() || c.data() == gone; });
    evaluateClients();
  });
  // The signal reports later changes only; a client that prevents sleep already counts from here.
  evaluateClients();
}

void VOPowerController::removeClient(QObject* client) {
  if (!client || !clients_.contains(client)) return;
  disconnect(client, nullptr, this, nullptr);
  clients_.removeAll(client);
  evaluateClients();
}

QList<QObject*> VOPowerController::clients() const {
  QList<QObject*> list;
  for (const QPointer<QObject>& client : clients_)
    if (client) list.append(client.data());
  return list;
}

bool VOPowerController::shouldKeepAwake() const {
  if (!foundation::UserDefaults::Standard().boolForKey(kKeepAwakeKey)) return false;
  for (const QPointer<QObject>& client : clients_) {
    const auto* power = qobject_cast<VOPowerClient*>(client.data());
    if (power && power->preventSleep()) return true;
  }
  return false;
}

void VOPowerController::evaluateClients() {
  if (shouldKeepAwake())
    startAssertion();
  else
    stopAssertion();
}

void VOPowerController::startAssertion() {
  // If the need passes and returns while a call is out, pending_ stops a second call and the first
  // reply still serves.
  if (active() || pending_) return;

  const QString name = ConnectionName(this);
  // This constructor only looks up a connection by name; it opens none.
  QDBusConnection bus(name);
  if (!bus.isConnected()) {
    // A connection that failed or was lost is dropped, so that this attempt starts afresh.
    QDBusConnection::disconnectFromBus(name);
    bus = busAddress_.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                                : QDBusConnection::connectToBus(busAddress_, name);
  }
  if (!bus.isConnected()) {
    // The error is read before the connection is dropped.
    inhibitFailed(bus.lastError().name(), bus.lastError().message());
    QDBusConnection::disconnectFromBus(name);
    return;
  }

  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  // Inhibit takes its arguments in this order: what, who, why, mode.
  call << QStringLiteral("idle") << QStringLiteral("vesk.ostrel (Vesk Ostrel)")
       << foundation::LocalizedString(QStringLiteral("power.keepawake.reason")) << QStringLiteral("block");
  pending_ = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(pending_, &QDBusPendingCallWatcher::finished, this, &VOPowerController::inhibitFinished);
}

void VOPowerController::inhibitFinished(QDBusPendingCallWatcher* call) {
  // Cleared first, so that an evaluation set off from here can send a new call. The watcher is the
  // sender of this signal, hence deleteLater.
  pending_ = nullptr;
  call->deleteLater();
  const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
  if (reply.isError()) {
    // Once the need has passed, a refusal is not shown as a failure.
    if (shouldKeepAwake()) inhibitFailed(reply.error().name(), reply.error().message());
    return;
  }
  const QDBusUnixFileDescriptor received = reply.value();
  // Our own copy, close-on-exec whatever the received one carries; the received one closes
  // with `reply`.
  const int descriptor = received.isValid() ? ::fcntl(received.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
  if (descriptor < 0) {
    const QString why = received.isValid() ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("no descriptor");
    inhibitFailed(why, why);
    return;
  }
  if (!shouldKeepAwake()) {
    // The need passed while the call was under way.
    ::close(descriptor);
    return;
  }
  setInhibitor(descriptor);
}

void VOPowerController::inhibitFailed(const QString& name, const QString& message) {
  qWarning().noquote() << foundation::Format(u"[ERROR] Inhibit failed: %@", {name});
  setFailure(foundation::Format(foundation::LocalizedString(QStringLiteral("power.keepawake.failed")),
                                {message.isEmpty() ? name : message}));
}

void VOPowerController::setFailure(const QString& failure) {
  // stopAssertion comes here at every evaluation without need; equal text ends it without a
  // signal.
  if (failure == failure_) return;
  failure_ = failure;
  for (const QPointer<QObject>& client : clients_) {
    // The test matters because setProperty with an undeclared name would add a dynamic property.
    if (client && client->metaObject()->indexOfProperty("keepAwakeProblem") >= 0) client->setProperty("keepAwakeProblem", failure_);
  }
  emit failureChanged(failure_);
}

void VOPowerController::stopAssertion() {
  // Not needed any more: nothing has failed.
  setFailure({});
  if (!active()) return;
  if (::close(inhibitor_) != 0)
    qWarning().noquote() << foundation::Format(u"[ERROR] Releasing the inhibitor failed: %@",
                                               {QString::fromLocal8Bit(std::strerror(errno))});
  // Done even after a failed close: Linux frees the number anyway, and closing it again could hit
  // an unrelated file.
  setInhibitor(-1);
}

// Does not close the previous descriptor: inhibitFinished comes here with none held, stopAssertion
// after closing it.
void VOPowerController::setInhibitor(int descriptor) {
  const bool wasActive = active();
  inhibitor_ = descriptor;
  if (active()) setFailure({});
  // Sent after inhibitor_ and the failure are updated, so receivers see the new state.
  if (active() != wasActive) emit activeChanged(active());
}
