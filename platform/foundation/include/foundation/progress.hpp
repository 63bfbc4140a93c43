#pragma once
// Progress of long work: units completed of a total, descriptions for people, cancellation,
// and a tree in which a child's progress counts for a share (its pending units) of its
// parent's total.
//
// Attaching: a parent becomes current on a thread with a number of pending units; a
// progress made on that thread with WithTotalUnitCount becomes its child for those units.
// When the child finishes (completed reaches a positive total), the parent completes the
// pending units and lets go of the child. When the parent resigns being current and no
// child was attached meanwhile, it completes the pending units itself.
//
// A total or completed count below 0 makes the progress indeterminate (its fraction is 0).
// Cancelling runs the cancellation handler once and cancels every child, now and later.
//
// Every member may be used from any thread. Observers run on the thread that made the
// change, after it, never under a lock of a progress; a change of a child reaches the
// parent's observers as a change of its fraction.
#include <QString>
#include <QUrl>
#include <QtGlobal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace foundation {

// The kind of a progress that describes work on files.
inline const QString ProgressKindFile = QStringLiteral("file");
// What a file progress does to its file.
inline const QString ProgressFileOperationKindDownloading = QStringLiteral("downloading");
inline const QString ProgressFileOperationKindDecompressingAfterDownloading =
    QStringLiteral("decompressingAfterDownloading");
inline const QString ProgressFileOperationKindReceiving = QStringLiteral("receiving");
inline const QString ProgressFileOperationKindCopying = QStringLiteral("copying");

class Progress : public std::enable_shared_from_this<Progress> {
 public:
  enum class Key {
    kTotalUnitCount,
    kCompletedUnitCount,
    kFractionCompleted,
    kLocalizedDescription,
    kLocalizedAdditionalDescription,
    kCancelled,
    kKind,
    kFileOperationKind,
    kFileURL,
    kFileTotalCount,
    kFileCompletedCount,
  };
  using Observer = std::function<void(Key key)>;

  // A progress of `total` units, the child of the calling thread's current progress, if one
  // is current and has no child yet for its pending units.
  static std::shared_ptr<Progress> WithTotalUnitCount(qint64 total);
  // A progress of `total` units attached to nothing.
  static std::shared_ptr<Progress> Discrete(qint64 total);
  // The calling thread's current progress; null when none is.
  static std::shared_ptr<Progress> Current();

  explicit Progress(qint64 total = 0);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  qint64 totalUnitCount() const;
  void setTotalUnitCount(qint64 total);
  qint64 completedUnitCount() const;
  void setCompletedUnitCount(qint64 completed);
  // Completed units, plus each child's fraction of its pending units, over the total;
  // between 0 and 1, and 0 while indeterminate.
  double fractionCompleted() const;
  bool isIndeterminate() const;
  // Completed has reached a total above 0.
  bool isFinished() const;

  QString localizedDescription() const;
  void setLocalizedDescription(const QString& text);
  QString localizedAdditionalDescription() const;
  void setLocalizedAdditionalDescription(const QString& text);

  QString kind() const;
  void setKind(const QString& kind);
  QString fileOperationKind() const;
  void setFileOperationKind(const QString& kind);
  QUrl fileURL() const;
  void setFileURL(const QUrl& url);
  std::optional<qint64> fileTotalCount() const;
  void setFileTotalCount(std::optional<qint64> count);
  std::optional<qint64> fileCompletedCount() const;
  void setFileCompletedCount(std::optional<qint64> count);

  // Children.
  void addChild(const std::shared_ptr<Progress>& child, qint64 pendingUnitCount);
  void becomeCurrentWithPendingUnitCount(qint64 units);
  // Must be called on the thread that made this progress current.
  void resignCurrent();

  // Cancellation.
  bool isCancelled() const;
  void cancel();
  // Runs on the thread that cancels; at once (on this thread) when already cancelled.
  void setCancellationHandler(std::function<void()> handler);

  // Observation: returns a token for removeObserver.
  int addObserver(Observer observer);
  void removeObserver(int token);

 private:
  struct Child {
    std::shared_ptr<Progress> progress;
    qint64 pending = 0;
  };

  // Called by a child (no lock of the child held) when it changed or finished.
  void ChildChanged(const Progress* child);
  void Notify(std::initializer_list<Key> keys);
  // Tells the parent, if any, that this one changed; finishes it there when done.
  void TellParent();
  double FractionLocked() const;
  template <typename T>
  void Set(T Progress::*field, const T& value, Key key);

  mutable std::mutex mutex_;
  qint64 total_ = 0;
  qint64 completed_ = 0;
  QString description_;
  QString additional_description_;
  QString kind_;
  QString file_operation_kind_;
  QUrl file_url_;
  std::optional<qint64> file_total_count_;
  std::optional<qint64> file_completed_count_;
  bool cancelled_ = false;
  std::function<void()> cancellation_handler_;
  std::vector<Child> children_;
  std::weak_ptr<Progress> parent_;
  std::map<int, Observer> observers_;
  int next_token_ = 1;
};

}  // namespace foundation
