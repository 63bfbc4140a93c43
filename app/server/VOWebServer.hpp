#pragma once
// One run of a site's web-server service, as its document sees it: the task that learns the
// service's administration port from its "[service] port:" line and carries the document's
// requests to the administration API on localhost.
//
//   auto server = VOWebServer::make();
//   server->sendJSON(body, "/api/localport", [](const VOWebServer::Response& response) { … });
//
// Requests asked before the port is known wait, in the order asked, and start once it is;
// then several run at once and their answers come in any order. Once the service has ended
// (or could not be started) every waiting and every later request fails at once with
// kErrorEnded. Every POST carries the task's identifier as bearer token, which the service
// asks of every change.
//
// Threads: made, asked and answered on the main thread (its HTTP client lives there); the
// task runner's reader and connection threads only record the port and the end and hand
// them over. The last reference may go on any thread: the object is deleted on the main
// thread.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>
#include <mutex>

#include "VeskTask/VeskTask.hpp"
#include "foundation/error.hpp"

class VOWebServer : public QObject, public VeskTask {
  Q_OBJECT
  Q_PROPERTY(qint64 administratorPort READ administratorPort WRITE setAdministratorPort NOTIFY administratorURLChanged)
  Q_PROPERTY(QUrl administratorURL READ administratorURL NOTIFY administratorURLChanged)

  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  static const QString kErrorDomain;
  enum ErrorCode : qint64 {
    kErrorEncoding = 400,  // the body is no JSON value
    kErrorEnded = 404,     // the service has ended or never started
  };
  // How long a request may go without progress before it fails.
  static constexpr int kTransferTimeoutMilliseconds = 15000;

  // What a request got: the answer's status and body, or the error that kept it from an
  // answer. An answer with any status (a 400 included) is no error.
  struct Response {
    QByteArray data;
    int statusCode = 0;
    foundation::Error error;
  };
  using CompletionHandler = std::function<void(const Response& response)>;

  // A new task, not yet launched. On the main thread.
  static std::shared_ptr<VOWebServer> make();
  explicit VOWebServer(Passkey);
  ~VOWebServer() override;

  // The administration port; 0 until the service reports it and again once it has ended.
  qint64 administratorPort() const;
  // Records the port (any thread) and starts the waiting requests; 0 holds them again. A
  // port outside 1–65535 counts as 0; nothing changes once the service has ended.
  void setAdministratorPort(qint64 port);
  // "http://localhost:<port>", or an empty URL while the port is 0.
  QUrl administratorURL() const;
  // The service has ended, or could not be started.
  bool hasEnded() const;
  // The task service reported the service's process as started.
  bool wasLaunched() const;

  // A GET of `path` ("/api/state"). Main thread; the handler runs there.
  void requestPath(const QString& path, CompletionHandler handler);
  // A POST of `data` to `path`; no content type sends "application/octet-stream".
  void sendData(const QByteArray& data, const QString& contentType, const QString& path, CompletionHandler handler);
  // A POST of `object` (a map, list, text, number or flag, nested) as compact JSON. A value
  // that JSON cannot hold fails at once, on the calling thread, and sends nothing.
  void sendJSON(const QVariant& object, const QString& path, CompletionHandler handler);

  // Task hooks. "[service] " lines are the task's own: the key "port" sets the port, every
  // other key is dropped, and none reaches the delegate.
  void didLaunchProcess(qint64 processIdentifier, process::FileHandle inputHandle, process::FileHandle outputHandle,
                        process::FileHandle errorHandle) override;
  void didTerminateProcess(qint64 processIdentifier, qint64 terminationStatus) override;
  void didReceiveStandardOut(const QByteArray& line) override;
  void didEncounterError(const foundation::Error& error) override;

 signals:
  void administratorURLChanged();
  // The service has ended, once, on the main thread: `status` is its exit status or the
  // signal that ended it, `cause` the error the task runner reported before (a signal, the
  // task service gone, a failed launch), or none. terminationPending() tells whether the
  // end was asked for.
  void serviceDidEnd(qint64 status, const foundation::Error& cause);

 private:
  struct Request {
    QString path;
    bool post = false;
    QByteArray body;
    QString contentType;
    CompletionHandler handler;
  };
  void enqueue(Request request);
  void start(Request request);
  void startWaitingRequests();
  void fail(CompletionHandler handler);
  // Main thread: the end's announcement and the waiting requests' failure.
  void didEnd(qint64 status);
  // Marks the end (any thread); false when it was marked already.
  bool markEnded();

  mutable std::mutex mutex_;
  qint64 port_ = 0;
  bool ended_ = false;
  bool launched_ = false;
  // Main thread only.
  QList<Request> waiting_;
  foundation::Error cause_;
};
