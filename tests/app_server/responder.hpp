#pragma once
// A small HTTP responder on the loopback interface that stands in for a service's
// administration API: it records every request in the order it arrived and answers each after
// a delay, with a status and body chosen per path, so tests see what was sent and in which
// order, and answers can come back in another order than the requests went out.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>

struct RecordedRequest {
  QByteArray method;
  QByteArray path;
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
};

struct CannedAnswer {
  int status = 200;
  QByteArray body;
  QByteArray contentType = "text/plain";
  int delayMilliseconds = 0;
};

class Responder : public QObject {
 public:
  Responder() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  // Chooses the answer of each request; the default answers 200 with no body.
  std::function<CannedAnswer(const RecordedRequest&)> answer = [](const RecordedRequest&) { return CannedAnswer(); };
  QList<RecordedRequest> requests;
  // Requests answered so far, and the most that were under way at once, by path.
  int answered = 0;
  QHash<QByteArray, int> mostUnderWay;

 private:
  void read(QTcpSocket* socket) {
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    RecordedRequest request;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon < 0) continue;
      const QByteArray name = lines[i].left(colon).trimmed().toLower();
      request.headers[name] = lines[i].mid(colon + 1).trimmed();
      if (name == "content-length") length = request.headers[name].toLongLong();
    }
    if (buffer.size() < end + 4 + length) return;
    request.body = buffer.mid(end + 4, length);
    buffers_.remove(socket);
    requests.append(request);
    const CannedAnswer canned = answer(request);
    const QByteArray path = request.path;
    mostUnderWay[path] = std::max(mostUnderWay.value(path), ++underWay_[path]);
    QTimer::singleShot(canned.delayMilliseconds, socket, [this, socket, canned, path] {
      --underWay_[path];
      QByteArray response = "HTTP/1.1 " + QByteArray::number(canned.status) + " X\r\nContent-Type: " +
                            canned.contentType + "\r\nContent-Length: " + QByteArray::number(canned.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + canned.body;
      socket->write(response);
      socket->disconnectFromHost();
      ++answered;
    });
  }

  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QHash<QByteArray, int> underWay_;
};
