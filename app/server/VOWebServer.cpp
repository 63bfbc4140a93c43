/*
 * Queues HTTP requests until the service's output reveals its port, then sends them to localhost
 * through one shared network client. The port and the ended and launched flags are shared between
 * threads under the mutex, while the waiting list and the cause belong to the main thread. A port
 * line passes through setAdministratorPort, which posts the start of the waiting requests to the
 * main thread. The end is marked once, by a termination or a failed launch, and whichever marks it
 * announces it and fails what still waits.
 */
#include "VOWebServer.hpp"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <cmath>
#include <limits>
#include <optional>

#include "foundation/bundle.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/main_thread.hpp"

const QString VOWebServer::kErrorDomain = QStringLiteral("VOWebServer");

namespace {

const QByteArray kServicePrefix = QByteArrayLiteral("[service] ");
constexpr qint64 kPortMaximum = 65535;

// The main thread's client for every service: no proxy (the API is on localhost), no
// redirects, and a time-out for a service that stops answering.
QNetworkAccessManager* Manager() {
  // The application object owns the manager and deletes it; the QPointer then turns null instead
  // of dangling.
  static QPointer<QNetworkAccessManager> manager;
  if (!manager) {
    manager = new QNetworkAccessManager(QCoreApplication::instance());
    manager->setProxy(QNetworkProxy::NoProxy);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setTransferTimeout(VOWebServer::kTransferTimeoutMilliseconds);
  }
  return manager;
}

// "<application identifier>-<version>".
QByteArray UserAgent() {
  static const QByteArray agent = [] {
    const QJsonObject info = foundation::Bundle::Main().infoDictionary();
    const QString identifier = info.value(QStringLiteral("identifier")).toString(QStringLiteral("vesk.ostrel"));
    const QString version = info.value(QStringLiteral("version")).toString(QStringLiteral(OSTREL_VERSION));
    return (identifier + QLatin1Char('-') + version).toUtf8();
  }();
  return agent;
}

// The value of a text that begins with an optional sign and digits (0 when it does not),
// clamped to just outside the port range so that a long number never wraps into it.
qint64 LeadingInteger(const QByteArray& text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  qint64 value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Clamping at every digit keeps the product small, so no length of input overflows: "8080"
    // gives 8080, while "99999999" stays at 65536 from the fifth digit on and is rejected as a
    // port later.
    value = std::min<qint64>(value * 10 + (text[i] - '0'), kPortMaximum + 1);
  }
  return negative ? -value : value;
}

// Converts recursively, and one member that cannot be converted makes the whole value fail, so a
// body is never sent with parts left out. Types not listed, an invalid QVariant included, fail
// too.
std::optional<QJsonValue> JSONValue(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::QVariantMap: {
      QJsonObject object;
      const QVariantMap map = value.toMap();
      for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        std::optional<QJsonValue> member = JSONValue(it.value());
        if (!member) return std::nullopt;
        object.insert(it.key(), *member);
      }
      return object;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      QJsonArray array;
      for (const QVariant& item : value.toList()) {
        std::optional<QJsonValue> member = JSONValue(item);
        if (!member) return std::nullopt;
        array.append(*member);
      }
      return array;
    }
    case QMetaType::QString:
      return QJsonValue(value.toString());
    case QMetaType::Bool:
      return QJsonValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
      return QJsonValue(value.toLongLong());
    case QMetaType::ULongLong:
      // A larger unsigned number would turn negative in the signed conversion below.
      if (value.toULongLong() > static_cast<quint64>(std::numeric_limits<qint64>::max())) return std::nullopt;
      return QJsonValue(value.toLongLong());
    case QMetaType::Double:
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(value.toDouble())) return std::nullopt;
      return QJsonValue(value.toDouble());
    case QMetaType::Nullptr:
      return QJsonValue(QJsonValue::Null);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<VOWebServer> VOWebServer::make() {
  // Readers hold the task until its pipes close, so the last reference often goes on their
  // thread; the QObject goes on its own.
  return std::shared_ptr<VOWebServer>(new VOWebServer(Passkey()), [](VOWebServer* server) {
    // Without an application object there is no main event loop to carry out a deferred deletion,
    // so the task is deleted directly.
    if (QThread::currentThread() == server->thread() || !QCoreApplication::instance()) {
      delete server;
    } else {
      server->deleteLater();
    }
  });
}

VOWebServer::VOWebServer(Passkey) {}

VOWebServer::~VOWebServer() = default;

qint64 VOWebServer::administratorPort() const {
  std::lock_guard lock(mutex_);
  return port_;
}

QUrl VOWebServer::administratorURL() const {
  // Read once, so the test and the URL use the same number even if another thread clears the port
  // in between.
  const qint64 port = administratorPort();
  if (port == 0) return {};
  return QUrl(QStringLiteral("http://localhost:%1").arg(port));
}

bool VOWebServer::hasEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool VOWebServer::wasLaunched() const {
  std::lock_guard lock(mutex_);
  return launched_;
}

void VOWebServer::setAdministratorPort(qint64 port) {
  if (port < 1 || port > kPortMaximum) port = 0;
  {
    std::lock_guard lock(mutex_);
    // A repeated port is ignored here, so it causes neither a second signal nor another start of
    // the waiting requests.
    if (ended_ || port_ == port) return;
    port_ = port;
  }
  // Posted after the lock is released, because the slots and startWaitingRequests read the port
  // through the same mutex, which is not recursive.
  foundation::PostToMainThread(this, [this] {
    emit administratorURLChanged();
    startWaitingRequests();
  });
}

// The port is cleared under the same lock that sets the flag, so setAdministratorPort cannot bring
// it back afterwards. The exchange returns the old flag: the first caller gets true and has to
// announce the end, later ones get false.
bool VOWebServer::markEnded() {
  std::lock_guard lock(mutex_);
  port_ = 0;
  return !std::exchange(ended_, true);
}

// ---- requests (main thread) ----

void VOWebServer::requestPath(const QString& path, CompletionHandler handler) {
  enqueue({path, false, {}, {}, std::move(handler)});
}

void VOWebServer::sendData(const QByteArray& data, const QString& contentType, const QString& path,
                           CompletionHandler handler) {
  enqueue({path, true, data, contentType.isNull() ? QStringLiteral("application/octet-stream") : contentType,
           std::move(handler)});
}

void VOWebServer::sendJSON(const QVariant& object, const QString& path, CompletionHandler handler) {
  std::optional<QJsonValue> value = JSONValue(object);
  // A bare text, number or flag converts but is refused here, since only an object or an array can
  // form the document. The handler then runs before sendJSON returns, unlike in fail().
  if (!value || !(value->isObject() || value->isArray())) {
    Response response;
    response.error = foundation::Error(kErrorDomain, kErrorEncoding,
                                       foundation::LocalizedString(QStringLiteral("webserver.error.json")));
    handler(response);
    return;
  }
  const QJsonDocument document = value->isObject() ? QJsonDocument(value->toObject()) : QJsonDocument(value->toArray());
  sendData(document.toJson(QJsonDocument::Compact), QStringLiteral("application/json"), path, std::move(handler));
}

void VOWebServer::enqueue(Request request) {
  // Tested before the port: after the end the port is 0 as well, and the request would join a list
  // that nothing starts any more.
  if (hasEnded()) {
    fail(std::move(request.handler));
    return;
  }
  // Requests wait while the port is unknown, and behind those that still wait for it.
  if (administratorPort() == 0 || !waiting_.isEmpty()) {
    waiting_.append(std::move(request));
    return;
  }
  start(std::move(request));
}

void VOWebServer::startWaitingRequests() {
  // The port may have been cleared between the posting of this call and its run; the requests then
  // stay in the list.
  if (administratorPort() == 0) return;
  // The list is emptied before anything starts, because enqueue lines new requests up for as long
  // as it holds one.
  const QList<Request> waiting = std::exchange(waiting_, {});
  for (const Request& request : waiting) start(request);
}

void VOWebServer::start(Request request) {
  const QUrl base = administratorURL();
  if (base.isEmpty()) {
    // Ended between asking and starting.
    fail(std::move(request.handler));
    return;
  }
  QNetworkRequest http(base.resolved(QUrl(request.path)));
  http.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  http.setHeader(QNetworkRequest::UserAgentHeader, UserAgent());
  QNetworkReply* reply = nullptr;
  if (request.post) {
    http.setHeader(QNetworkRequest::ContentTypeHeader, request.contentType);
    http.setRawHeader("Authorization", "Bearer " + identifier().toString(QUuid::WithoutBraces).toUpper().toLatin1());
    reply = Manager()->post(http, request.body);
  } else {
    reply = Manager()->get(http);
  }
  // The reply holds the task, so every handler runs.
  auto self = std::static_pointer_cast<VOWebServer>(shared_from_this());
  // The lambda owns a reference to the task, which goes when the reply is deleted and its
  // connection with it. shared_from_this needs an existing shared owner, which make() provides.
  connect(reply, &QNetworkReply::finished, reply, [reply, self, handler = std::move(request.handler)] {
    Response response;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The status decides, not reply->error(), because Qt also sets an error for answers such as
    // 404, whose body the handler should still get.
    if (status.isValid()) {
      response.statusCode = status.toInt();
      response.data = reply->readAll();
    } else {
      response.error = foundation::Error(QStringLiteral("QNetworkReply"), reply->error(), reply->errorString());
    }
    // Deferred because the reply is still emitting its signal; deleting it here would destroy the
    // object in use.
    reply->deleteLater();
    handler(response);
  });
}

void VOWebServer::fail(CompletionHandler handler) {
  // Later, never inside the caller's own request.
  QMetaObject::invokeMethod(
      this,
      [handler = std::move(handler)] {
        Response response;
        response.error = foundation::Error(kErrorDomain, kErrorEnded,
                                           foundation::LocalizedString(QStringLiteral("webserver.error.ended")));
        handler(response);
      },
      Qt::QueuedConnection);
}

// ---- the task's hooks ----

void VOWebServer::didLaunchProcess(qint64 processIdentifier, process::FileHandle inputHandle,
                                   process::FileHandle outputHandle, process::FileHandle errorHandle) {
  {
    // Set before the base class handles the launch, so that an error reported from then on does
    // not count as a failed launch.
    std::lock_guard lock(mutex_);
    launched_ = true;
  }
  VeskTask::didLaunchProcess(processIdentifier, std::move(inputHandle), std::move(outputHandle),
                             std::move(errorHandle));
}

void VOWebServer::didTerminateProcess(qint64 processIdentifier, qint64 terminationStatus) {
  // Only the first mark announces the end; the base class is told of the termination either way.
  if (markEnded()) {
    foundation::PostToMainThread(this, [this, terminationStatus] { didEnd(terminationStatus); });
  }
  VeskTask::didTerminateProcess(processIdentifier, terminationStatus);
}

// The first error is kept as the cause. Once the process was launched, an error only records that
// cause and the end is left to didTerminateProcess; before that, the error itself ends the task
// with status 0.
void VOWebServer::didEncounterError(const foundation::Error& error) {
  // Errors come before the termination they explain (both reach the main thread in order).
  if (!cause_) cause_ = error;
  // A launch that failed ends the task without any termination report.
  if (!wasLaunched() && markEnded()) didEnd(0);
  VeskTask::didEncounterError(error);
}

void VOWebServer::didEnd(qint64 status) {
  emit administratorURLChanged();
  // fail() queues each handler, so they run after the serviceDidEnd signal below. Requests already
  // sent are not in this list and finish through their own replies.
  for (Request& request : std::exchange(waiting_, {})) fail(std::move(request.handler));
  emit serviceDidEnd(status, cause_);
}

void VOWebServer::didReceiveStandardOut(const QByteArray& line) {
  if (!line.startsWith(kServicePrefix)) {
    VeskTask::didReceiveStandardOut(line);
    return;
  }
  // From "[service] port: 8080" this leaves "port: 8080"; the colon at index 4 splits it into the
  // key "port" and the value 8080.
  const QByteArray text = line.mid(kServicePrefix.size());
  const qsizetype colon = text.indexOf(':');
  if (colon < 0) return;
  if (text.left(colon).trimmed() != "port") return;
  const qint64 port = LeadingInteger(text.mid(colon + 1).trimmed());
  // Only a port the service can have; anything else leaves the requests waiting.
  if (port >= 1 && port <= kPortMaximum) setAdministratorPort(port);
}
