// One program in the place of all four isolated services, for the link's tests. What it does
// follows the request's path (download) or the input (parse, verify, install):
//   /progress   begin, a total of -1, then 5 of 10 with a message and a detail, 10 of 10,
//               end, a stray update for the ended task and one for an unknown task, then the
//               reply "pid=<pid> id=<identifier>"
//   /crash      the process dies while the call waits
//   /silent     never answers
//   /status404  the body "missing" with the error ("RVIsolatedDownload", 404)
#include <QCoreApplication>
#include <sys/mman.h>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "Renova/RVIsolatedProtocols.hpp"
#include "Renova/RVIsolatedServiceEntry.hpp"

namespace {

class FakeService final : public RVIsolatedDownloadProtocol,
                          public RVIsolatedParseProtocol,
                          public RVIsolatedVerifyProtocol,
                          public RVIsolatedInstallProtocol {
 public:
  explicit FakeService(std::shared_ptr<ipc::Connection> connection) : client_(std::move(connection)) {}

  void dataWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier, DataReply withReply) override {
    QString path = request.url.path();
    if (path == "/crash") std::_Exit(3);
    if (path == "/silent") {
      std::lock_guard lock(mutex_);
      silent_.push_back(withReply);
      return;
    }
    if (path == "/status404") {
      withReply("missing", foundation::Error("RVIsolatedDownload", 404, "Not Found"));
      return;
    }
    client_.serviceDidBeginTaskWithIdentifier(identifier);
    client_.serviceDidUpdateTaskWithIdentifierCompleting(identifier, 0, -1);
    client_.serviceDidUpdateTaskWithIdentifierCompleting(identifier, 5, 10);
    client_.serviceDidUpdateTaskWithIdentifierMessage(identifier, "Fetching");
    client_.serviceDidUpdateTaskWithIdentifierDetail(identifier, "5 of 10");
    client_.serviceDidUpdateTaskWithIdentifierCompleting(identifier, 10, 10);
    client_.serviceDidUpdateTaskWithIdentifierMessage(identifier, QString());
    client_.serviceDidEndTaskWithIdentifier(identifier);
    client_.serviceDidUpdateTaskWithIdentifierCompleting(identifier, 99, 100);
    client_.serviceDidUpdateTaskWithIdentifierCompleting(QUuid::createUuid(), 1, 2);
    QString answer = QStringLiteral("pid=%1 id=%2 cache=%3")
                         .arg(::getpid())
                         .arg(identifier.toString(QUuid::WithoutBraces))
                         .arg(request.cachePolicy);
    withReply(answer.toUtf8(), {});
  }

  void fileWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier, FileReply withReply) override {
    client_.serviceDidBeginTaskWithIdentifier(identifier);
    client_.serviceDidUpdateTaskWithIdentifierCompleting(identifier, 4, 4);
    client_.serviceDidEndTaskWithIdentifier(identifier);
    // The file: an anonymous one holding the request's URL, read from its start.
    process::UniqueFd file(::memfd_create("download", MFD_CLOEXEC));
    QByteArray content = QByteArray("file:") + request.url.toEncoded();
    if (!file || ::write(file.get(), content.constData(), content.size()) != content.size() ||
        ::lseek(file.get(), 0, SEEK_SET) != 0) {
      std::abort();
    }
    withReply(std::move(file), "Ostrel.pkg", {});
  }

  void cancelDownloadWithIdentifier(const QUuid&) override {}

  // Each line "url r msv" is an entry; a line "bad" fails the whole feed.
  void parseData(const QByteArray& data, RVIsolatedParseProtocol::Reply withReply) override {
    QList<RVFeedEntry> entries;
    for (const QByteArray& line : data.split('\n')) {
      if (line.isEmpty()) continue;
      QList<QByteArray> fields = line.split(' ');
      if (fields.size() != 3) {
        withReply({}, foundation::Error("posix", 79, "Feed root must be <rss>"));
        return;
      }
      entries.append(RVFeedEntry{{RVFeedEntryKeyURL, fields[0]},
                                 {RVFeedEntryKeyRevision, fields[1]},
                                 {RVFeedEntryKeyMinimumSystemVersion, fields[2]}});
    }
    withReply(entries, {});
  }

  void verifyPackageAtURL(const QUrl& url, RVIsolatedVerifyProtocol::Reply withReply) override {
    withReply("Signer of " + url.fileName(), {});
  }

  void requestAuthorityWithIdentifier(const QUuid&, RVIsolatedInstallProtocol::Reply reply) override { reply({}); }

  void installWithFile(const QByteArray& bookmark, const QUuid& identifier, const QString&,
                       RVIsolatedInstallProtocol::Reply withReply) override {
    client_.serviceDidBeginTaskWithIdentifier(identifier);
    client_.serviceDidUpdateTaskWithIdentifierMessage(identifier, "Installing " + QString::fromUtf8(bookmark));
    client_.serviceDidUpdateTaskWithIdentifierDetail(identifier, "Writing files");
    client_.serviceDidUpdateTaskWithIdentifierCompleting(identifier, 100, 100);
    client_.serviceDidEndTaskWithIdentifier(identifier);
    withReply({});
  }

 private:
  RVIsolatedWire::ServiceProxy client_;
  std::mutex mutex_;
  std::vector<DataReply> silent_;
};

}  // namespace

int main(int argc, char** argv) {
  return RVIsolatedServiceEntry(argc, argv, {.shouldAcceptNewConnection = [](const std::shared_ptr<ipc::Connection>& connection) {
                                               auto service = std::make_shared<FakeService>(connection);
                                               RVIsolatedWire::Export(*connection, std::static_pointer_cast<RVIsolatedDownloadProtocol>(service));
                                               RVIsolatedWire::Export(*connection, std::static_pointer_cast<RVIsolatedParseProtocol>(service));
                                               RVIsolatedWire::Export(*connection, std::static_pointer_cast<RVIsolatedVerifyProtocol>(service));
                                               RVIsolatedWire::Export(*connection, std::static_pointer_cast<RVIsolatedInstallProtocol>(service));
                                               return true;
                                             }});
}
