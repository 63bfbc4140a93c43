/*
 * Keeps an application to one primary instance by owning its id as a name on D-Bus, and passes
 * work from later instances to that primary. An instance calls registerApplication first: a
 * Primary serves calls through the exported adaptor, which hands them to the bus's handlers, while
 * a Secondary can use forward to send its URLs over. UrlsFromArguments turns command line
 * arguments into the URLs that forward takes. Both ends derive the object path from the same id,
 * so they meet without further agreement.
 */
#include "ui/application_bus.hpp"

#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace ui {

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Application");
const QString kErrorDomain = QStringLiteral("ApplicationBus");
// The error a primary answers Open with when it refused some of the URLs.
const QString kRefusedErrorName = QStringLiteral("org.freedesktop.Application.Error.Refused");

}  // namespace

// The exported object: org.freedesktop.Application, its calls handed to the bus's handlers.
class ApplicationBusAdaptor : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  // As a child of the bus it is deleted along with it, so bus_ stays valid for the adaptor's
  // working life.
  explicit ApplicationBusAdaptor(ApplicationBus* bus) : QObject(bus), bus_(bus) {}

 public slots:
  void Activate(const QVariantMap& platformData) {
    if (bus_->activate_) bus_->activate_(platformData);
  }
  void Open(const QStringList& uris, const QVariantMap& platformData) {
    QList<QUrl> urls;
    // A malformed URI becomes an invalid QUrl but keeps its place in the list, so the handler can
    // still report it.
    for (const QString& uri : uris) urls.append(QUrl(uri, QUrl::StrictMode));
    if (!bus_->open_) return;
    const QStringList refusals = bus_->open_(urls, platformData);
    // One error reply carries all the refusals, a line each, and takes the place of the normal
    // empty reply. The caller's forward recognises it by its name.
    if (!refusals.isEmpty()) sendErrorReply(kRefusedErrorName, refusals.join(u'\n'));
  }
  void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData) {
    // A missing handler and a handler that returns false get the same answer.
    if (!bus_->action_ || !bus_->action_(name, parameter, platformData))
      sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("No action named %1").arg(name));
  }

 private:
  ApplicationBus* bus_;
};

ApplicationBus::ApplicationBus(const QString& applicationId, const QDBusConnection& connection, QObject* parent)
    : QObject(parent), applicationId_(applicationId), connection_(connection), adaptor_(new ApplicationBusAdaptor(this)) {}

ApplicationBus::~ApplicationBus() {
  // Without the name there is nothing to give back: registerApplication already removed the object
  // when it failed to become primary.
  if (!registered_) return;
  connection_.unregisterObject(objectPath());
  if (QDBusConnectionInterface* bus = connection_.interface()) bus->unregisterService(applicationId_);
}

QString ApplicationBus::objectPath() const {
  QString path = u'/' + applicationId_;
  // Object paths allow no dots or hyphens within an element, so "org.example.My-App" becomes
  // "/org/example/My_App".
  path.replace(u'.', u'/').replace(u'-', u'_');
  return path;
}

ApplicationBus::Role ApplicationBus::registerApplication(foundation::Error* error) {
  auto fail = [&](const QString& text) {
    if (error) *error = foundation::Error(kErrorDomain, 0, text);
    return Role::Unavailable;
  };
  if (registered_) return Role::Primary;
  QDBusConnectionInterface* bus = connection_.isConnected() ? connection_.interface() : nullptr;
  if (!bus) return fail(connection_.lastError().message());
  // The object is in place before the name is owned, so no call finds the name without it.
  if (!connection_.registerObject(objectPath(), adaptor_, QDBusConnection::ExportAllSlots))
    return fail(QStringLiteral("The object path %1 is taken").arg(objectPath()));
  // Without queueing, a name that is already owned is answered at once instead of being handed
  // over later; without replacement, a later instance cannot take the name from this one.
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus->registerService(
      applicationId_, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
  if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
    registered_ = true;
    return Role::Primary;
  }
  // Taking the object back leaves the path free for another attempt. A bus error then gives
  // Unavailable with a message, while a name held elsewhere gives Secondary and leaves `error`
  // untouched.
  connection_.unregisterObject(objectPath());
  if (!reply.isValid()) return fail(reply.error().message());
  return Role::Secondary;
}

bool ApplicationBus::forward(const QList<QUrl>& urls, foundation::Error* error, int timeoutMilliseconds,
                             QVariantMap platformData) {
  for (const char* variable : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    // These tokens let the primary's window come forward on behalf of this launch. One found in
    // the environment replaces an entry of the same key in platformData.
    const QString token = qEnvironmentVariable(variable);
    if (!token.isEmpty())
      platformData.insert(variable[0] == 'D' ? QStringLiteral("desktop-startup-id") : QStringLiteral("activation-token"),
                          token);
  }
  QDBusMessage call = QDBusMessage::createMethodCall(applicationId_, objectPath(), kInterface,
                                                     urls.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open"));
  if (urls.isEmpty()) {
    call << platformData;
  } else {
    QStringList uris;
    for (const QUrl& url : urls) uris.append(url.toString(QUrl::FullyEncoded));
    call << uris << platformData;
  }
  // The call waits for the primary's handler to return, so the timeout has to cover that work too.
  const QDBusMessage reply = connection_.call(call, QDBus::Block, timeoutMilliseconds);
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  // kRefused tells the caller that a primary answered and turned URLs down; other failures, a
  // timeout among them, get code 1. The error's name stands in when it has no message.
  if (error) {
    *error = foundation::Error(kErrorDomain, reply.errorName() == kRefusedErrorName ? kRefused : 1,
                               reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
  }
  return false;
}

QList<QUrl> ApplicationBus::UrlsFromArguments(const QStringList& arguments, const QString& workingDirectory) {
  // A URI names its place after the scheme ("file:///srv/site", "https://host/"); a name with
  // a colon and no slash after it ("notes:2024") is a relative path, as is any name that is
  // there in the working folder.
  static const QRegularExpression uri(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:/"));
  const QDir working(workingDirectory);
  QList<QUrl> urls;
  for (const QString& argument : arguments) {
    // An empty argument would otherwise resolve to the working folder itself.
    if (argument.isEmpty()) continue;
    if (uri.match(argument).hasMatch() && !QFileInfo::exists(working.absoluteFilePath(argument)))
      urls.append(QUrl(argument, QUrl::StrictMode));
    else
      urls.append(QUrl::fromLocalFile(QDir::cleanPath(working.absoluteFilePath(argument))));
  }
  return urls;
}

}  // namespace ui

#include "application_bus.moc"
