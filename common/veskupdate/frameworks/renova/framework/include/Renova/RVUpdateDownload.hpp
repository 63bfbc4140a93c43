#pragma once
// The download step: fetches an update's package through the download service into a
// private folder, <cache>/Renova/<UUID>/<file name>, and has the verify service assess it.
// A package the assessment rejects is deleted with its folder.
//
//   auto download = RVUpdateDownload::downloadWithRequest({update->downloadURL()}, nullptr,
//       [](const QUrl& file, const QString& commonName, const foundation::Error& error) {...});
//
// The work runs on the given pool (null: Renova::sharedQueue()); the properties change and
// the completion runs on the main thread, in the order error, fileURL, commonName,
// isFinished, completion. Progress: 100 units, 90 for the transfer, 10 for the assessment;
// `cancel` ends a transfer in flight with RVURLErrorCancelled (an assessment runs on).
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "Renova/RVIsolatedProtocols.hpp"
#include "foundation/error.hpp"
#include "foundation/progress.hpp"

class QThreadPool;

class RVUpdateDownload : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isFinished READ isFinished NOTIFY isFinishedChanged)
  Q_PROPERTY(QString localizedProgress READ localizedProgress NOTIFY localizedProgressChanged)
  Q_PROPERTY(QUrl fileURL READ fileURL NOTIFY fileURLChanged)
  Q_PROPERTY(QString commonName READ commonName NOTIFY commonNameChanged)

 public:
  using CompletionHandler =
      std::function<void(const QUrl& fileURL, const QString& commonName, const foundation::Error& error)>;

  // Made on the main thread; the work is queued when this returns.
  static std::unique_ptr<RVUpdateDownload> downloadWithRequest(const RVURLRequest& request, QThreadPool* queue,
                                                               CompletionHandler completionHandler);
  RVUpdateDownload(const RVURLRequest& request, QThreadPool* queue, CompletionHandler completionHandler);

  // The private folder: "Renova" in the application's cache folder.
  static QString cacheDirectory();
  // Deletes the private folder with everything in it; errors are ignored.
  static void clearCache();
  // A server's suggested file name reduced to a plain name: its last path component, when
  // that has no control character, is not "." or "..", and is at most 200 bytes; else
  // `fallback`.
  static QString safeFileName(const QString& suggested, const QString& fallback);

  // From any thread.
  void cancel() { progress_->cancel(); }

  bool isFinished() const { return finished_; }
  const foundation::Error& error() const { return error_; }
  QString localizedProgress() const { return localizedProgress_; }
  QUrl fileURL() const { return fileURL_; }
  QString commonName() const { return commonName_; }
  const std::shared_ptr<foundation::Progress>& progress() const { return progress_; }

 signals:
  void isFinishedChanged();
  void errorChanged();
  void localizedProgressChanged();
  void fileURLChanged();
  void commonNameChanged();

 private:
  friend struct RVUpdateDownloadOperation;
  void setLocalizedProgress(const QString& text);

  std::shared_ptr<foundation::Progress> progress_;
  bool finished_ = false;
  foundation::Error error_;
  QString localizedProgress_;
  QUrl fileURL_;
  QString commonName_;
};
