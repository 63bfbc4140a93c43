/*
 * Finds the best update a feed offers for this system. Constructing the object starts the work on
 * a thread pool: the feed is fetched through the download service, parsed by the parse service and
 * its entries are filtered and ranked here. The result is then posted to the main thread, where
 * the properties change and the completion handler runs. The three steps share one progress
 * object, and cancellation is checked between them.
 */
#include "Renova/RVUpdateDiscover.hpp"

#include <QPointer>
#include <QThreadPool>
#include <algorithm>

#include "Renova/RVIsolatedService.hpp"
#include "Renova/RVSystemVersion.hpp"
#include "Renova/Renova.hpp"
#include "RVStepSupport.hpp"
#include "foundation/main_thread.hpp"

namespace {

// The three shares add up to 100, the total given to the progress object in the constructor.
constexpr qint64 kFetchUnits = 80;
constexpr qint64 kParseUnits = 10;
constexpr qint64 kEvaluateUnits = 10;
constexpr qint64 kPOSIXFormatError = 79;  // EFTYPE where the code is defined: the entry's url is no URL

// Both members empty means the search succeeded but found nothing to offer. An error comes without
// an update.
struct Outcome {
  std::shared_ptr<RVUpdate> update;
  foundation::Error error;
};

// The feed's bytes through the download service; data that came with an error is kept.
QByteArray DataWithContentsOfURL(const QUrl& url, foundation::Error* error) {
  auto link = RVIsolatedService::service(RVIsolatedServiceKeyDownload);
  QUuid task = QUuid::createUuid();
  // Registered before the request goes out, because the service's progress updates are dropped
  // when their identifier is not in the table.
  auto child = link->progressForIdentifier(task);
  child->setKind(foundation::ProgressKindFile);
  child->setFileOperationKind(foundation::ProgressFileOperationKindDownloading);
  child->setFileURL(url);
  child->setFileCompletedCount(0);
  child->setFileTotalCount(1);
  QByteArray data;
  // The call is synchronous, which is why the lambdas may write to locals by reference and data
  // can be returned straight after. A failure of the connection and an error in the reply both end
  // up in the same error variable.
  link->syncWithErrorHandler<RVIsolatedDownloadProtocol>([&](const foundation::Error& e) { *error = e; })
      ->dataWithContentsOfRequest({url, RVURLRequestReloadIgnoringLocalCacheData}, task,
                                  [&](const QByteArray& reply, const foundation::Error& e) {
                                    data = reply;
                                    *error = e;
                                  });
  return data;
}

QList<RVFeedEntry> ParseDiscoveryData(const QByteArray& data, foundation::Error* error) {
  QList<RVFeedEntry> entries;
  auto link = RVIsolatedService::service(RVIsolatedServiceKeyParse);
  link->syncWithErrorHandler<RVIsolatedParseProtocol>([&](const foundation::Error& e) { *error = e; })
      ->parseData(data, [&](const QList<RVFeedEntry>& reply, const foundation::Error& e) {
        entries = reply;
        *error = e;
      });
  // Entries that came with an error are dropped, so a partly parsed feed is never evaluated.
  if (*error) entries.clear();
  return entries;
}

using rv_step::Cancelled;

// Runs on a pool thread and blocks there while the services work. Each step makes the progress
// current for its share and resigns before any return, so an early exit leaves no step current on
// the pool thread. Empty data, an empty entry list or no suitable entry give an empty outcome, not
// an error.
Outcome Discover(const QUrl& url, const QString& revision, const QString& systemVersion,
                 const std::shared_ptr<foundation::Progress>& progress) {
  foundation::Error error;
  progress->becomeCurrentWithPendingUnitCount(kFetchUnits);
  QByteArray data = DataWithContentsOfURL(url, &error);
  progress->resignCurrent();
  if (error) return {nullptr, error};
  if (data.isEmpty()) return {};
  if (progress->isCancelled()) return {nullptr, Cancelled()};

  progress->becomeCurrentWithPendingUnitCount(kParseUnits);
  QList<RVFeedEntry> entries = ParseDiscoveryData(data, &error);
  progress->resignCurrent();
  if (error) return {nullptr, error};
  if (entries.isEmpty()) return {};
  if (progress->isCancelled()) return {nullptr, Cancelled()};

  progress->becomeCurrentWithPendingUnitCount(kEvaluateUnits);
  std::optional<RVFeedEntry> best = RVUpdateDiscover::evaluateEntries(entries, revision, systemVersion);
  progress->resignCurrent();
  if (!best) return {};
  QUrl download(best->value(RVFeedEntryKeyURL));
  // An entry that won the ranking but has no usable URL is reported as an error; the next best
  // entry is not tried.
  if (!download.isValid() || download.toString().isEmpty()) {
    return {nullptr, foundation::Error(QStringLiteral("posix"), kPOSIXFormatError, QString())};
  }
  auto update = RVUpdate::updateWithVersion(best->value(RVFeedEntryKeyRevision),
                                           best->value(RVFeedEntryKeyMinimumSystemVersion), download);
  bool declared = false;
  // A missing, non-numeric or zero length leaves the update's expected length as it was: "52100"
  // is stored as 52100, while "52 MB" is ignored.
  qint64 length = best->value(RVFeedEntryKeyLength).toLongLong(&declared);
  if (declared && length > 0) update->setExpectedContentLength(length);
  return {update, {}};
}

}  // namespace

QString RVUpdateDiscover::systemVersion() { return RVSystemVersion(); }

std::unique_ptr<RVUpdateDiscover> RVUpdateDiscover::discoverWithURL(const QUrl& url, const QString& revision,
                                                                    const QString& systemVersion, QThreadPool* queue,
                                                                    CompletionHandler completionHandler) {
  return std::make_unique<RVUpdateDiscover>(url, revision, systemVersion, queue, std::move(completionHandler));
}

// A null queue selects the framework's shared pool. The progress object is shared with the
// operation, so cancelling it reaches work already under way.
RVUpdateDiscover::RVUpdateDiscover(const QUrl& url, const QString& revision, const QString& systemVersion,
                                   QThreadPool* queue, CompletionHandler completionHandler)
    : url_(url), progress_(foundation::Progress::WithTotalUnitCount(kFetchUnits + kParseUnits + kEvaluateUnits)) {
  // The operation holds what it needs, not the object: one released early simply never
  // hears the outcome.
  QPointer<RVUpdateDiscover> self(this);
  (queue ? queue : Renova::sharedQueue())
      ->start([self, url, revision, systemVersion, progress = progress_, completion = std::move(completionHandler)] {
        Outcome outcome = Discover(url, revision, systemVersion, progress);
        foundation::PostToMainThread(self, [self, outcome, completion] {
          // The finished flag changes last, so a listener on isFinishedChanged already sees the
          // final error and update. The completion handler runs after all the signals.
          self->error_ = outcome.error;
          emit self->errorChanged();
          self->available_ = outcome.update;
          emit self->availableChanged();
          self->finished_ = true;
          emit self->isFinishedChanged();
          if (completion) completion(outcome.update, outcome.error);
        });
      });
}

// The given value is the left operand of the comparison, so a positive order means it is higher
// than the entry's own value. Entries without the key are left out, and the feed's order is kept.
QList<RVFeedEntry> RVUpdateDiscover::filterEntries(const QList<RVFeedEntry>& entries, const QString& key,
                                                   const QString& value, const RVVersionComparisonProtocol& comparator,
                                                   const std::function<bool(qint64)>& interpretor) {
  QList<RVFeedEntry> kept;
  for (const RVFeedEntry& entry : entries) {
    if (entry.contains(key) && interpretor(comparator.compareVersion(value, entry.value(key)))) kept.append(entry);
  }
  return kept;
}

std::optional<RVFeedEntry> RVUpdateDiscover::evaluateEntries(const QList<RVFeedEntry>& entries,
                                                             const QString& revision, const QString& systemVersion) {
  RVVersionComparison comparison;
  // Newer by the installer's own rule: an entry it would refuse is never offered.
  QList<RVFeedEntry> newer;
  for (const RVFeedEntry& entry : entries)
    if (entry.contains(RVFeedEntryKeyRevision) && RVIsNewerVersion(entry.value(RVFeedEntryKeyRevision), revision))
      newer.append(entry);
  // Keeps entries whose minimum system version equals this system's or is lower. On system 14.2.0,
  // a minimum of 13.0 gives 1 and stays, while 15.0 gives neither 0 nor 1 and goes. An entry that
  // states no minimum is dropped too.
  QList<RVFeedEntry> runnable = filterEntries(newer, RVFeedEntryKeyMinimumSystemVersion, systemVersion, comparison,
                                              [](qint64 order) { return order == 0 || order == 1; });
  // Highest revision first and, for equal revisions, the highest minimum system first. Of 7
  // needing 12, 8 needing 12 and 8 needing 13, the last one wins. Entries equal in both keep their
  // feed order, so the earlier one is chosen.
  std::stable_sort(runnable.begin(), runnable.end(), [&](const RVFeedEntry& a, const RVFeedEntry& b) {
    qint64 order = comparison.compareVersion(a.value(RVFeedEntryKeyRevision), b.value(RVFeedEntryKeyRevision));
    if (order != 0) return order > 0;
    return comparison.compareVersion(a.value(RVFeedEntryKeyMinimumSystemVersion),
                                     b.value(RVFeedEntryKeyMinimumSystemVersion)) > 0;
  });
  if (runnable.isEmpty()) return std::nullopt;
  return runnable.first();
}
