#pragma once
// Update discovery: is there an update, newer than the running version, that runs on this
// system, and where is it? The feed is fetched through the download service, parsed by the
// feed-parse service, and the best entry chosen by the version ordering.
//
//   auto discover = RVUpdateDiscover::discoverWithURL(feed, "1.4", RVUpdateDiscover::systemVersion(), nullptr,
//       [](std::shared_ptr<RVUpdate> update, const foundation::Error& error) {...});
//
// The work runs on the given pool (null: Renova::sharedQueue()); the properties change and
// the completion runs on the main thread, in the order error, available, isFinished,
// completion. Outcomes: (update, none) an update is available; (null, none) nothing newer
// that runs here, or an empty feed; (null, error) discovery failed. Cancelling `progress`
// is noticed after the fetch and after parsing (RVURLErrorCancelled). Progress: 100 units,
// 80 for the fetch, 10 for parsing, 10 for evaluation.
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "Renova/RVIsolatedProtocols.hpp"
#include "Renova/RVUpdate.hpp"
#include "Renova/RVVersionComparison.hpp"
#include "foundation/error.hpp"
#include "foundation/progress.hpp"

class QThreadPool;

class RVUpdateDiscover : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isFinished READ isFinished NOTIFY isFinishedChanged)

 public:
  using CompletionHandler = std::function<void(std::shared_ptr<RVUpdate> update, const foundation::Error& error)>;

  // The running system's version, "major.minor.patch".
  static QString systemVersion();

  // Made on the main thread; the work is queued when this returns.
  static std::unique_ptr<RVUpdateDiscover> discoverWithURL(const QUrl& url, const QString& revision,
                                                           const QString& systemVersion, QThreadPool* queue,
                                                           CompletionHandler completionHandler);
  RVUpdateDiscover(const QUrl& url, const QString& revision, const QString& systemVersion, QThreadPool* queue,
                   CompletionHandler completionHandler);

  bool isFinished() const { return finished_; }
  const foundation::Error& error() const { return error_; }
  const std::shared_ptr<RVUpdate>& available() const { return available_; }
  QUrl discoveryURL() const { return url_; }
  const std::shared_ptr<foundation::Progress>& progress() const { return progress_; }

  // The best entry: newer than `revision` (stable versions only, unless the running one is
  // not), at most `systemVersion` in its minimum system version, highest version first, then
  // highest minimum system version. Null when none is left.
  static std::optional<RVFeedEntry> evaluateEntries(const QList<RVFeedEntry>& entries, const QString& revision,
                                                    const QString& systemVersion);
  // The entries, in their order, that have `key` and for which `interpretor` accepts the
  // comparison of `value` with the entry's value under it.
  static QList<RVFeedEntry> filterEntries(const QList<RVFeedEntry>& entries, const QString& key, const QString& value,
                                          const RVVersionComparisonProtocol& comparator,
                                          const std::function<bool(qint64)>& interpretor);

 signals:
  void isFinishedChanged();
  void errorChanged();
  void availableChanged();

 private:
  QUrl url_;
  std::shared_ptr<foundation::Progress> progress_;
  bool finished_ = false;
  foundation::Error error_;
  std::shared_ptr<RVUpdate> available_;
};
