#pragma once
// The contract between the update framework and its four isolated services, the single
// source for both sides: the five protocols, the values they carry, and their form on an
// ipc::Connection, where each method travels under its full selector text.
//
// Framework to service; every method with a reply is answered exactly once:
//   RVIsolatedDownloadProtocol
//     "dataWithContentsOfRequest:identifier:withReply:"   [request, uuid]
//         reply [data | null, error]
//     "fileWithContentsOfRequest:identifier:withReply:"   [request, uuid]
//         reply [file | null, suggested file name | null, error]
//     "cancelDownloadWithIdentifier:"                      [uuid]            one-way
//   RVIsolatedParseProtocol
//     "parseData:withReply:"                               [feed bytes]
//         reply [[entry, ...] | null, error]
//   RVIsolatedVerifyProtocol
//     "verifyPackageAtURL:withReply:"                      [file url]
//         reply [originator | null, error]
//   RVIsolatedInstallProtocol
//     "requestAuthorityWithIdentifier:reply:"              [uuid]            reply [error]
//     "installWithFile:identifier:withReply:"              [bookmark, uuid, version?]  reply [error]
// Service to framework, one-way, on the same connection (RVIsolatedServiceProtocol); for one
// task identifier they come in the order begin, updates, end, all before the reply of the
// call that carried the identifier:
//     "serviceDidBeginTaskWithIdentifier:"                             [uuid]
//     "serviceDidUpdateTaskWithIdentifier:completing:ofTotalUnits:"    [uuid, int, int]
//     "serviceDidUpdateTaskWithIdentifier:message:"                    [uuid, text | null]
//     "serviceDidUpdateTaskWithIdentifier:detail:"                     [uuid, text | null]
//     "serviceDidEndTaskWithIdentifier:"                               [uuid]
//
// CBOR forms: uuid = a UUID (tag 37); file = a descriptor (ipc::Message::AddDescriptor) of
// the downloaded file, open for reading at its start; data, bookmark, feed bytes = a byte
// string; url = a
// URL (tag 32); int = an integer (never a floating-point number); error = as
// ipc::EncodeError gives it (null for none); request = a map {"url": url, "cachePolicy":
// int, "timeoutInterval": seconds as a number}; entry = a map of text to text with the keys
// "url", "r" and "msv". A call whose arguments do not have these forms is answered with
// POSIX EINVAL and never reaches the serving object; a reply that does not is handed to the
// caller's error handler as POSIX EBADMSG.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/error.hpp"
#include "ipc/connection.hpp"
#include "process/unique_fd.hpp"

// Information-list keys whose values name the four services.
inline const QString RVIsolatedServiceKeyDownload = QStringLiteral("RVIsolatedDownload");
inline const QString RVIsolatedServiceKeyParse = QStringLiteral("RVIsolatedParse");
inline const QString RVIsolatedServiceKeyVerify = QStringLiteral("RVIsolatedVerify");
inline const QString RVIsolatedServiceKeyInstall = QStringLiteral("RVIsolatedInstall");

// The URL-loading error domain, in which transfers fail (a cancelled one with
// RVURLErrorCancelled) and a cancelled discovery ends.
inline const QString RVURLErrorDomain = QStringLiteral("NSURLErrorDomain");
inline constexpr qint64 RVURLErrorUnknown = -1;
inline constexpr qint64 RVURLErrorCancelled = -999;
inline constexpr qint64 RVURLErrorTimedOut = -1001;
inline constexpr qint64 RVURLErrorUnsupportedURL = -1002;
inline constexpr qint64 RVURLErrorCannotFindHost = -1003;
inline constexpr qint64 RVURLErrorCannotConnectToHost = -1004;
inline constexpr qint64 RVURLErrorNetworkConnectionLost = -1005;
inline constexpr qint64 RVURLErrorHTTPTooManyRedirects = -1007;
inline constexpr qint64 RVURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr qint64 RVURLErrorSecureConnectionFailed = -1200;
inline constexpr qint64 RVURLErrorServerCertificateUntrusted = -1202;
inline constexpr qint64 RVURLErrorCannotCreateFile = -3000;
inline constexpr qint64 RVURLErrorCannotWriteToFile = -3003;

// What the download service fetches. Cache policies: 0 the protocol's default, 1 ignore
// local cache data.
struct RVURLRequest {
  QUrl url;
  qint64 cachePolicy = 0;
  double timeoutInterval = 60.0;
  // The size the body is known to have (the feed's enclosure length); -1 when unknown. A
  // body longer than this is refused, and the transfer's deadline follows it.
  qint64 expectedContentLength = -1;

  friend bool operator==(const RVURLRequest&, const RVURLRequest&) = default;
};
inline constexpr qint64 RVURLRequestUseProtocolCachePolicy = 0;
inline constexpr qint64 RVURLRequestReloadIgnoringLocalCacheData = 1;

// One parsed feed entry: the three keys below, each a non-empty text without white space at
// either end, and "length" when the enclosure declares its size (a positive decimal number).
using RVFeedEntry = QMap<QString, QString>;
inline const QString RVFeedEntryKeyURL = QStringLiteral("url");
inline const QString RVFeedEntryKeyRevision = QStringLiteral("r");
inline const QString RVFeedEntryKeyMinimumSystemVersion = QStringLiteral("msv");
inline const QString RVFeedEntryKeyLength = QStringLiteral("length");

class RVIsolatedDownloadProtocol {
 public:
  // Data is null (not merely empty) when none came; an error may come with data (a status
  // error keeps the body).
  using DataReply = std::function<void(const QByteArray& data, const foundation::Error& error)>;
  // The downloaded file travels as an open descriptor (read from its start), so no path
  // stands between the service writing it and the framework taking it; empty on error.
  using FileReply =
      std::function<void(process::UniqueFd file, const QString& suggestedFilename, const foundation::Error& error)>;
  virtual ~RVIsolatedDownloadProtocol() = default;
  virtual void dataWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier, DataReply withReply) = 0;
  virtual void fileWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier, FileReply withReply) = 0;
  virtual void cancelDownloadWithIdentifier(const QUuid& identifier) = 0;
};

class RVIsolatedParseProtocol {
 public:
  using Reply = std::function<void(const QList<RVFeedEntry>& entries, const foundation::Error& error)>;
  virtual ~RVIsolatedParseProtocol() = default;
  virtual void parseData(const QByteArray& data, Reply withReply) = 0;
};

class RVIsolatedVerifyProtocol {
 public:
  using Reply = std::function<void(const QString& originator, const foundation::Error& error)>;
  virtual ~RVIsolatedVerifyProtocol() = default;
  virtual void verifyPackageAtURL(const QUrl& url, Reply withReply) = 0;
};

// An installer that did not finish: domain RVIsolatedInstallErrorDomain, code its exit status
// or signal number, "Installation failed: <reason>/<status>" (reason 1 exited, 2 signalled),
// with the cause underneath: after an exit, the installer's own reason (domain
// RVInstallerErrorDomain, code the status, its last STATUS line); after a signal, the signal
// (domain RVInstallerSignalDomain, code its number, its name such as "SIGBUS").
inline const QString RVIsolatedInstallErrorDomain = QStringLiteral("RVIsolatedInstall");
inline const QString RVInstallerErrorDomain = QStringLiteral("ostrel-install");
inline const QString RVInstallerSignalDomain = QStringLiteral("signal");

class RVIsolatedInstallProtocol {
 public:
  using Reply = std::function<void(const foundation::Error& error)>;
  virtual ~RVIsolatedInstallProtocol() = default;
  // No error: the privileged install tool is available.
  virtual void requestAuthorityWithIdentifier(const QUuid& identifier, Reply reply) = 0;
  // No error: installed. `announcedVersion`: the release the person was told of; a package
  // signed as another is refused before anything is installed (null: none was announced).
  virtual void installWithFile(const QByteArray& bookmark, const QUuid& identifier, const QString& announcedVersion,
                               Reply withReply) = 0;
};

// Task progress, sent by a service to the framework while a call runs.
class RVIsolatedServiceProtocol {
 public:
  virtual ~RVIsolatedServiceProtocol() = default;
  virtual void serviceDidBeginTaskWithIdentifier(const QUuid& identifier) = 0;
  // A total of -1: the size is not known.
  virtual void serviceDidUpdateTaskWithIdentifierCompleting(const QUuid& identifier, qint64 completing,
                                                            qint64 ofTotalUnits) = 0;
  // A null text clears the description.
  virtual void serviceDidUpdateTaskWithIdentifierMessage(const QUuid& identifier, const QString& message) = 0;
  virtual void serviceDidUpdateTaskWithIdentifierDetail(const QUuid& identifier, const QString& detail) = 0;
  virtual void serviceDidEndTaskWithIdentifier(const QUuid& identifier) = 0;
};

namespace RVIsolatedWire {

inline const QString kDataSelector = QStringLiteral("dataWithContentsOfRequest:identifier:withReply:");
inline const QString kFileSelector = QStringLiteral("fileWithContentsOfRequest:identifier:withReply:");
inline const QString kCancelDownloadSelector = QStringLiteral("cancelDownloadWithIdentifier:");
inline const QString kParseSelector = QStringLiteral("parseData:withReply:");
inline const QString kVerifySelector = QStringLiteral("verifyPackageAtURL:withReply:");
inline const QString kRequestAuthoritySelector = QStringLiteral("requestAuthorityWithIdentifier:reply:");
inline const QString kInstallSelector = QStringLiteral("installWithFile:identifier:withReply:");
inline const QString kDidBeginSelector = QStringLiteral("serviceDidBeginTaskWithIdentifier:");
inline const QString kDidUpdateCompletingSelector =
    QStringLiteral("serviceDidUpdateTaskWithIdentifier:completing:ofTotalUnits:");
inline const QString kDidUpdateMessageSelector = QStringLiteral("serviceDidUpdateTaskWithIdentifier:message:");
inline const QString kDidUpdateDetailSelector = QStringLiteral("serviceDidUpdateTaskWithIdentifier:detail:");
inline const QString kDidEndSelector = QStringLiteral("serviceDidEndTaskWithIdentifier:");

// Serving side: exports `object`'s methods on `connection` (set before Resume). The
// connection's handlers hold a service object; the progress object is held weakly (it
// usually owns the connection), and callbacks for it are dropped once it is gone.
void Export(ipc::Connection& connection, std::shared_ptr<RVIsolatedDownloadProtocol> object);
void Export(ipc::Connection& connection, std::shared_ptr<RVIsolatedParseProtocol> object);
void Export(ipc::Connection& connection, std::shared_ptr<RVIsolatedVerifyProtocol> object);
void Export(ipc::Connection& connection, std::shared_ptr<RVIsolatedInstallProtocol> object);
void Export(ipc::Connection& connection, std::weak_ptr<RVIsolatedServiceProtocol> object);

// How a proxy calls. Synchronous: a method returns only after its reply or its error
// handler has run, both on the calling thread; `quietLimit` (when set) ends a call whose
// service stays silent that long with ipc::kConnectionTimedOut. Asynchronous: replies and
// errors run on the connection's queue.
struct CallMode {
  bool synchronous = true;
  std::optional<std::chrono::milliseconds> quietLimit;
};

// Calling side: each method goes over `connection`; a failure of the connection, or a
// malformed reply, goes to `errorHandler` instead of the reply.
class RemoteProxy {
 public:
  RemoteProxy(std::shared_ptr<ipc::Connection> connection, ipc::Connection::ErrorHandler errorHandler, CallMode mode);

 protected:
  // Sends a call; `decode` turns the reply's arguments into the reply block's call and
  // returns false when they are malformed.
  void Call(const QString& selector, ipc::Message message, std::function<bool(ipc::Message& reply)> decode);
  void OneWay(const QString& selector, ipc::Message message);

 private:
  std::shared_ptr<ipc::Connection> connection_;
  ipc::Connection::ErrorHandler error_handler_;
  CallMode mode_;
};

class DownloadProxy final : public RVIsolatedDownloadProtocol, RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void dataWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier, DataReply withReply) override;
  void fileWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier, FileReply withReply) override;
  void cancelDownloadWithIdentifier(const QUuid& identifier) override;
};

class ParseProxy final : public RVIsolatedParseProtocol, RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void parseData(const QByteArray& data, Reply withReply) override;
};

class VerifyProxy final : public RVIsolatedVerifyProtocol, RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void verifyPackageAtURL(const QUrl& url, Reply withReply) override;
};

class InstallProxy final : public RVIsolatedInstallProtocol, RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void requestAuthorityWithIdentifier(const QUuid& identifier, Reply reply) override;
  void installWithFile(const QByteArray& bookmark, const QUuid& identifier, const QString& announcedVersion,
                       Reply withReply) override;
};

// A service's messages to the framework: one-way, never waiting, lost when the framework
// has gone.
class ServiceProxy final : public RVIsolatedServiceProtocol {
 public:
  explicit ServiceProxy(std::shared_ptr<ipc::Connection> connection);
  void serviceDidBeginTaskWithIdentifier(const QUuid& identifier) override;
  void serviceDidUpdateTaskWithIdentifierCompleting(const QUuid& identifier, qint64 completing,
                                                    qint64 ofTotalUnits) override;
  void serviceDidUpdateTaskWithIdentifierMessage(const QUuid& identifier, const QString& message) override;
  void serviceDidUpdateTaskWithIdentifierDetail(const QUuid& identifier, const QString& detail) override;
  void serviceDidEndTaskWithIdentifier(const QUuid& identifier) override;

 private:
  std::shared_ptr<ipc::Connection> connection_;
};

// The proxy class that calls a protocol, for code that names only the protocol.
template <class Protocol>
struct ProxyOf;
template <>
struct ProxyOf<RVIsolatedDownloadProtocol> {
  using Type = DownloadProxy;
};
template <>
struct ProxyOf<RVIsolatedParseProtocol> {
  using Type = ParseProxy;
};
template <>
struct ProxyOf<RVIsolatedVerifyProtocol> {
  using Type = VerifyProxy;
};
template <>
struct ProxyOf<RVIsolatedInstallProtocol> {
  using Type = InstallProxy;
};

}  // namespace RVIsolatedWire
