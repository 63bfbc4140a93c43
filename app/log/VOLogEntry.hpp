#pragma once
// One row of a site's request log: a decoded "[log]" record of the web-server service with
// the values the log view, the clipboard and the exported log derive from it.
//
// An entry holds the message as decoded and never changes it. Its fields are Qt properties
// named like the log's field names ("status", "timeStamp", "userAgent" …), which are also
// the log view's column identifiers, so `entry->property(field)` gives a column's value.
// An entry is a plain object with those properties, no QObject: a busy site's log makes and
// drops tens of thousands of entries a second.
//
// Every text an entry writes for the clipboard or the exported log escapes what a request
// can put into it (quote, backslash, control characters) as \xHH, so one request is always
// one line and cannot forge another.
//
// Entries are made on the main thread and stay there (the log, its view and the cached date
// text are the main thread's); a reader thread only decodes and checks the record.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <limits>
#include <memory>
#include <optional>

#include "VOLogRecord.hpp"
#include "foundation/error.hpp"
#include "server.pb.h"

class VOLogEntry;

// What holds log entries for scripting (the document): it names an entry for scripts.
class VOLogEntryScriptingContainer {
 public:
  virtual ~VOLogEntryScriptingContainer() = default;
  // The index of the first entry of the container's "log" elements that is equal to
  // `entry`, or nothing when it holds none.
  virtual std::optional<qsizetype> objectSpecifierForLogEntry(const VOLogEntry& entry) const = 0;
};

class VOLogEntry {
  Q_GADGET
  Q_PROPERTY(int status READ status CONSTANT)
  Q_PROPERTY(qint64 bytes READ bytes CONSTANT)
  Q_PROPERTY(qint64 timeStamp READ timeStamp CONSTANT)
  Q_PROPERTY(qint64 elapsed READ elapsed CONSTANT)
  Q_PROPERTY(int method READ method CONSTANT)
  Q_PROPERTY(int scheme READ scheme CONSTANT)
  Q_PROPERTY(QString host READ host CONSTANT)
  Q_PROPERTY(QString path READ path CONSTANT)
  Q_PROPERTY(QString proto READ proto CONSTANT)
  Q_PROPERTY(QString remoteAddress READ remoteAddress CONSTANT)
  Q_PROPERTY(QString userAgent READ userAgent CONSTANT)
  Q_PROPERTY(QString requestId READ requestId CONSTANT)
  Q_PROPERTY(QString elapsedUi READ elapsedUi CONSTANT)
  Q_PROPERTY(QString panic READ panic CONSTANT)
  Q_PROPERTY(QDateTime timeStampDate READ timeStampDate CONSTANT)
  Q_PROPERTY(QString timeStampISO8601 READ timeStampISO8601 CONSTANT)
  Q_PROPERTY(QString methodString READ methodString CONSTANT)
  Q_PROPERTY(QString schemeString READ schemeString CONSTANT)
  Q_PROPERTY(QUrl remoteAddressURL READ remoteAddressURL CONSTANT)
  Q_PROPERTY(QString statusTooltip READ statusTooltip CONSTANT)

 public:
  // The domain of decoding errors.
  static const QString kErrorDomain;
  enum ErrorCode : qint64 { kErrorNotBase64 = 1, kErrorNotALogEntry = 2 };

  // The fourteen field names.
  static const QSet<QString>& fields();
  // The eight fields shown while nothing else was chosen.
  static const QSet<QString>& defaultVisibleFields();
  static bool validField(const QString& field) { return fields().contains(field); }

  explicit VOLogEntry(protobuf::LogEntry message);
  // An entry of a record that decodeRecord() gave: its message is parsed when first read, so
  // the many entries of a busy site's log that nobody looks at before they leave it cost only
  // their bytes.
  explicit VOLogEntry(VOLogRecord record);
  ~VOLogEntry();
  VOLogEntry(const VOLogEntry&) = delete;
  VOLogEntry& operator=(const VOLogEntry&) = delete;

  // The value of the property `name` (a field name or one of the derived texts above), or
  // an invalid value for any other name.
  QVariant property(const char* name) const;

  // The entry of one encoded LogEntry message, or null with `error` when the bytes are no
  // such message (an empty record is none either: every answered request has a status).
  static std::shared_ptr<VOLogEntry> parseFromData(const QByteArray& data, foundation::Error* error = nullptr);
  // The same for the base64 text of a "[log]" line.
  static std::shared_ptr<VOLogEntry> parseFromBase64(QByteArrayView text, foundation::Error* error = nullptr);
  // The encoded message of the base64 text of a "[log]" line, checked to be one without
  // being parsed, on any thread; nothing with `error` as above. A reader checks every line
  // this way and keeps only its bytes; the entries made of them on the main thread parse
  // when they are read.
  static std::optional<VOLogRecord> decodeRecord(QByteArrayView text, foundation::Error* error = nullptr);

  // The decoded message (parsed from the entry's record on first use). Main thread only.
  const protobuf::LogEntry& message() const { return message_ ? *message_ : parsedMessage(); }

  int status() const { return message().status(); }
  qint64 bytes() const { return message().bytes(); }
  qint64 timeStamp() const { return message().time_stamp(); }
  qint64 elapsed() const { return message().elapsed(); }
  // The method and scheme numbers as they came, valid or not.
  int method() const { return static_cast<int>(message().method()); }
  int scheme() const { return static_cast<int>(message().scheme()); }
  QString host() const { return text(message().host()); }
  QString path() const { return text(message().path()); }
  QString proto() const { return text(message().proto()); }
  QString remoteAddress() const { return text(message().remote_address()); }
  QString userAgent() const { return text(message().user_agent()); }
  QString requestId() const { return text(message().request_id()); }
  QString elapsedUi() const { return text(message().elapsed_ui()); }
  QString panic() const { return text(message().panic()); }

  // The time stamp as a date (UTC); invalid when it is out of range.
  QDateTime timeStampDate() const;
  // The time stamp in UTC as "1970-01-01T00:00:00Z"; "-" when it is out of range.
  QString timeStampISO8601() const;
  // "GET" … "TRACE" (4 is "PATH"), "-" for any other number.
  QString methodString() const;
  // "HTTP", "HTTPS", "-" for any other number.
  QString schemeString() const;
  // "http://" followed by the remote address, or an empty URL when that is no valid URL.
  QUrl remoteAddressURL() const;
  // The string table's explanation of the status ("formatter.status.<status>.info", filled
  // with the status), or a null text when it has none.
  QString statusTooltip() const;

  // Plain text and tabular text, in that order.
  static QStringList writableTypesForPasteboard();
  // The row text for either type (rowText).
  QVariant pasteboardPropertyListForType(const QString& type) const;
  // Twelve values joined by ", ": status, bytes, "timeStampISO8601", elapsed,
  // "methodString", "schemeString", "host", "path", "proto", "remoteAddress", "userAgent",
  // "requestId"; quoted texts escaped; no line end.
  QString rowText() const;
  // The entry as one line of the common log format with its line feed: the client
  // address, " - - [", the local time as "17/Dec/2026:10:42:13 +0100" (English month names
  // in every locale; "-" when out of range), "] \"", method, path and protocol, "\" ",
  // status and bytes.
  QString commonLogFormat() const;

  // The container that holds the entry in its log; none once the entry has left the log.
  VOLogEntryScriptingContainer* scriptingContainer() const { return scriptingContainer_; }
  void setScriptingContainer(VOLogEntryScriptingContainer* container) { scriptingContainer_ = container; }
  // The entry's index among its container's "log" elements. Nothing (with a warning) when
  // the entry has no container or its container does not know it.
  std::optional<qsizetype> objectSpecifier() const;

  // The log view's text of the time stamp, kept with the entry because a date is slow to
  // format and every search reads it again; `day` is the local day (Julian) it was made on,
  // since the text may say "today". Main thread only.
  struct CachedDateText {
    QString text;
    qint64 day = std::numeric_limits<qint64>::min();
  };
  CachedDateText& cachedDateText() const { return cachedDateText_; }

  // Entries are equal when all their message fields are.
  friend bool operator==(const VOLogEntry& a, const VOLogEntry& b);

 private:
  static QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

  const protobuf::LogEntry& parsedMessage() const;

  // The encoded message, for an entry made of a record; empty otherwise.
  VOLogRecord record_;
  // Null until an entry made of a record is first read.
  mutable std::unique_ptr<protobuf::LogEntry> message_;
  VOLogEntryScriptingContainer* scriptingContainer_ = nullptr;
  mutable CachedDateText cachedDateText_;
};

using VOLogEntryList = QList<std::shared_ptr<VOLogEntry>>;
Q_DECLARE_METATYPE(VOLogEntryList)
