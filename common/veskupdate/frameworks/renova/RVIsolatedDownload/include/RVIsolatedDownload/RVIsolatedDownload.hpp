#pragma once
// The download service's object: every network transfer of the update framework, one
// object per connection. A data fetch (the feed) keeps the body in memory; a file fetch (a
// package) writes it into an unnamed file of the service's cache folder as it arrives and
// hands it over as an open descriptor, so a transfer that fails or is cancelled leaves no
// file behind.
//
// Progress goes to the framework by task identifier: begin, the byte counts (a total of -1
// while the server announces no size), end, all before the reply. Only http and https are
// fetched, redirects included; plain http only to a loopback host. Every transfer has caps
// (see RVIsolatedDownloadLimits) counted on the bytes that arrive, whatever the server
// announced, a speed floor, and a total deadline in proportion to its cap, so a server that
// sends just above the floor cannot hold a check for hours; the error says which was hit. A
// request that knows its body's size (expectedContentLength) makes that size the cap, so the
// deadline follows it and a longer body is refused; one larger than the cap is refused before
// anything is fetched.
// Status errors: domain "RVIsolatedDownload", code the HTTP status, text
// "<status text> (<url>)"; a data fetch hands over the body with it.
#include <QString>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <QHash>

#include "Renova/RVIsolatedProtocols.hpp"

inline const QString RVIsolatedDownloadErrorDomain = QStringLiteral("RVIsolatedDownload");

struct RVIsolatedDownloadLimits {
  std::uint64_t maximumDataSize = 1u << 20;         // a feed
  std::uint64_t maximumFileSize = 512ull << 20;     // a package
  std::chrono::seconds connectTimeout{30};
  long lowSpeedLimit = 1024;                        // bytes per second, below which ...
  std::chrono::seconds lowSpeedTime{60};            // ... for this long ends the transfer
  // The whole transfer, redirects included, ends after deadlineAllowance plus the time its
  // cap takes at minimumAverageRate: 76 s for a feed, 2 h 17 min for a package of unknown
  // size, 60 s plus 1 s per 64 KiB declared for one whose size the feed gives.
  std::chrono::seconds deadlineAllowance{60};
  std::uint64_t minimumAverageRate = 64 * 1024;     // bytes per second
  std::chrono::seconds deadlineFor(std::uint64_t cap) const {
    return deadlineAllowance + std::chrono::seconds(cap / std::max<std::uint64_t>(minimumAverageRate, 1));
  }
  long maximumRedirects = 5;
  QString certificateAuthorities;                   // a PEM file; empty: the system's
};

class RVIsolatedDownload final : public RVIsolatedDownloadProtocol {
 public:
  // The service's cache folder: <XDG cache>/vesk.ostrel.update.download.
  static QString DefaultCacheDirectory();

  // `client` receives the progress callbacks; it may be null.
  explicit RVIsolatedDownload(std::shared_ptr<RVIsolatedServiceProtocol> client,
                              RVIsolatedDownloadLimits limits = {},
                              QString cacheDirectory = DefaultCacheDirectory());
  // Cancels what is in flight and waits for it to end.
  ~RVIsolatedDownload() override;
  RVIsolatedDownload(const RVIsolatedDownload&) = delete;
  RVIsolatedDownload& operator=(const RVIsolatedDownload&) = delete;

  // Each transfer runs on a thread of its own; the reply comes from there.
  void dataWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier, DataReply withReply) override;
  void fileWithContentsOfRequest(const RVURLRequest& request, const QUuid& identifier, FileReply withReply) override;
  // Nothing when no transfer runs under the identifier.
  void cancelDownloadWithIdentifier(const QUuid& identifier) override;
  void cancelAll();

  // The error for an HTTP status outside 200 to 299, else none.
  static foundation::Error protocolErrorForStatus(long status, const QString& url);

  // One transfer in flight (internal to the implementation).
  struct Task;

 private:
  void Start(const RVURLRequest& request, const QUuid& identifier, std::shared_ptr<Task> task);
  void Run(std::shared_ptr<Task> task);
  void removeTaskWithIdentifier(const QUuid& identifier, const std::shared_ptr<Task>& task);

  std::shared_ptr<RVIsolatedServiceProtocol> client_;
  RVIsolatedDownloadLimits limits_;
  QString cacheDirectory_;

  std::mutex lock_;
  std::condition_variable idle_;
  QHash<QUuid, std::shared_ptr<Task>> tasks_;
  std::size_t running_ = 0;
};
