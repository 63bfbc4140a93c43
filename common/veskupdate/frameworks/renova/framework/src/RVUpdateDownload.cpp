/*
 * Downloads an update package, stores it in a private cache folder and has its signature origin
 * checked before handing it over. The constructor queues an operation on a thread pool; the
 * download service returns an open file, which is copied into a fresh folder, and the verify
 * service then names the package's originator. Progress text and the outcome are posted to the
 * main thread, where they change the owner's properties. The operation holds the owner weakly, so
 * the owner may be destroyed while the work goes on.
 */
#include "Renova/RVUpdateDownload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QStandardPaths>
#include <QThreadPool>
#include <cerrno>
#include <cstdio>

#include "Renova/RVIsolatedService.hpp"
#include "Renova/Renova.hpp"
#include "RVStepSupport.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/main_thread.hpp"

namespace {

// Transfer and assessment together make 100, the total of the progress object.
constexpr qint64 kTransferUnits = 90;
constexpr qint64 kAssessmentUnits = 10;
constexpr int kMaximumFileNameBytes = 200;

using rv_step::Cancelled;
using rv_step::Localized;

// Copies from the current offset of `from` to its end. On failure errno tells why, and the target
// may hold part of the data.
bool CopyAll(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A write may take only part of the buffer: if 4096 of 65536 bytes go out, the next round
    // starts at offset 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that takes nothing counts as a failure; otherwise this loop could spin forever.
      if (w <= 0) return false;
      done += w;
    }
  }
}

// The package from `file` into a new folder of its own in the private folder, created
// exclusively there under a safe name. No file or folder is left when this fails.
QUrl PlaceFile(int file, const QString& suggested, foundation::Error* error) {
  QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
  QString folder = RVUpdateDownload::cacheDirectory() + QLatin1Char('/') + uuid;
  // mkpath accepts a cache directory that already exists, but the plain mkdir fails if the
  // package's own folder does. Mode 0700 closes that folder to other users.
  if (!QDir().mkpath(RVUpdateDownload::cacheDirectory()) || ::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
    *error = foundation::Error::Posix(errno ? errno : EIO);
    return {};
  }
  QString name = RVUpdateDownload::safeFileName(suggested, uuid + QStringLiteral(".pkg"));
  QString path = folder + QLatin1Char('/') + name;
  QByteArray encoded = QFile::encodeName(path);
  // O_EXCL refuses a name that already exists and O_NOFOLLOW refuses a symbolic link, so the bytes
  // can only go into a file created by this call.
  int out = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The fsync makes the data reach the disk before the package is reported as placed.
  bool copied = out >= 0 && CopyAll(file, out) && ::fsync(out) == 0;
  // Saved at once, because close, unlink and rmdir can overwrite errno.
  int saved = errno;
  // Closing can still report a failed write, so its result counts, but only if no earlier error
  // has to be kept.
  if (out >= 0 && ::close(out) != 0 && copied) {
    copied = false;
    saved = errno;
  }
  if (!copied) {
    ::unlink(encoded.constData());
    ::rmdir(QFile::encodeName(folder).constData());
    *error = foundation::Error::Posix(saved ? saved : EIO);
    return {};
  }
  return QUrl::fromLocalFile(path);
}

// Deletes a package and its folder.
void RemovePackage(const QUrl& file) {
  QString path = file.toLocalFile();
  if (!QFile::remove(path)) {
    std::fprintf(stderr, "[renova] Error removing invalid update <%s>: %s\n", qPrintable(file.toString()),
                 qPrintable(foundation::Error::Posix(errno).localizedDescription()));
    return;
  }
  // rmdir removes only an empty folder, so anything else stored there would survive.
  QDir().rmdir(QFileInfo(path).absolutePath());
}

}  // namespace

// All that the pool thread needs, copied into the queued task so that it does not depend on the
// owner's lifetime.
struct RVUpdateDownloadOperation {
  RVURLRequest request;
  std::shared_ptr<foundation::Progress> progress;
  QPointer<RVUpdateDownload> owner;
  RVUpdateDownload::CompletionHandler completion;

  // Called from the pool thread. The text is either a key to look up or, with localise false,
  // finished text such as a byte count.
  void updateProgress(const QString& text, bool localise) const {
    QString shown = localise ? Localized(text) : text;
    foundation::PostToMainThread(owner, [owner = owner, shown] {
      if (owner) owner->setLocalizedProgress(shown);
    });
  }

  void finish(const QUrl& file, const QString& signer, const foundation::Error& error) const {
    foundation::PostToMainThread(owner, [owner = owner, file, signer, error, completion = completion] {
      // If the owner is gone, the completion handler is not called either.
      if (!owner) return;
      owner->error_ = error;
      emit owner->errorChanged();
      owner->fileURL_ = file;
      emit owner->fileURLChanged();
      owner->commonName_ = signer;
      emit owner->commonNameChanged();
      // Set after the error, file and signer, so whoever reacts to the finished flag finds them in
      // place.
      owner->finished_ = true;
      emit owner->isFinishedChanged();
      if (completion) completion(file, signer, error);
    });
  }

  QUrl fileWithContentsOfRequest(foundation::Error* error) const {
    auto link = RVIsolatedService::service(RVIsolatedServiceKeyDownload);
    QUuid task = QUuid::createUuid();
    auto child = link->progressForIdentifier(task);
    child->setKind(foundation::ProgressKindFile);
    child->setFileOperationKind(foundation::ProgressFileOperationKindDownloading);
    child->setFileURL(request.url);
    child->setFileCompletedCount(0);
    child->setFileTotalCount(1);
    // Bytes done of bytes expected, for the one line of progress text.
    int token = child->addObserver([this, weak = std::weak_ptr<foundation::Progress>(child)](foundation::Progress::Key key) {
      auto transfer = weak.lock();
      if (!transfer || key != foundation::Progress::Key::kCompletedUnitCount) return;
      QLocale locale;
      qint64 total = transfer->totalUnitCount();
      QString done = locale.formattedDataSize(transfer->completedUnitCount());
      updateProgress(total > 0 ? foundation::Format(u"%@ of %@", {done, locale.formattedDataSize(total)}) : done, false);
    });
    // The link's table holds the progress and the progress holds this handler, so a strong link
    // here would close a reference cycle.
    std::weak_ptr<RVIsolatedService> weakLink = link;
    child->setCancellationHandler([weakLink, task] {
      if (auto held = weakLink.lock()) {
        held->syncWithErrorHandler<RVIsolatedDownloadProtocol>({})->cancelDownloadWithIdentifier(task);
      }
    });
    QUrl placed;
    // Catches a cancellation that arrived before the handler was installed, and sends no request
    // in that case.
    if (child->isCancelled()) {
      *error = Cancelled();
    } else {
      link->syncWithErrorHandler<RVIsolatedDownloadProtocol>([&](const foundation::Error& e) { *error = e; })
          ->fileWithContentsOfRequest(request, task,
                                      [&](process::UniqueFd file, const QString& suggested, const foundation::Error& e) {
                                        *error = e;
                                        // The copy is made inside the reply because the descriptor
                                        // belongs to this lambda's parameter and does not outlive
                                        // it. PlaceFile writes to the same error, so a failed copy
                                        // is reported like a failed transfer.
                                        if (file && !e) placed = PlaceFile(file.get(), suggested, error);
                                      });
    }
    // The observer uses this operation through `this`, so it must be gone before the operation is,
    // even if the progress lives longer.
    child->removeObserver(token);
    child->setCancellationHandler({});
    return placed;
  }

  QString verifiedOriginatorOfPackageAtURL(const QUrl& file, foundation::Error* error) const {
    QString originator;
    auto link = RVIsolatedService::service(RVIsolatedServiceKeyVerify);
    link->syncWithErrorHandler<RVIsolatedVerifyProtocol>([&](const foundation::Error& e) { *error = e; })
        ->verifyPackageAtURL(file, [&](const QString& reply, const foundation::Error& e) {
          originator = reply;
          *error = e;
        });
    return originator;
  }

  // Transfer, then verification, each blocking the pool thread. Each path calls finish once, and a
  // file URL is passed on only after verification succeeded.
  void run() const {
    foundation::Error error;
    progress->becomeCurrentWithPendingUnitCount(kTransferUnits);
    QUrl file = fileWithContentsOfRequest(&error);
    progress->resignCurrent();
    // An empty file without an error also ends the run here, and the owner then finishes with
    // neither a file nor an error.
    if (error || file.isEmpty()) {
      finish({}, {}, error);
      return;
    }
    progress->setFileOperationKind(foundation::ProgressFileOperationKindDecompressingAfterDownloading);
    progress->becomeCurrentWithPendingUnitCount(kAssessmentUnits);
    updateProgress(QStringLiteral("download.verifying"), true);
    QString originator = verifiedOriginatorOfPackageAtURL(file, &error);
    // The owner receives the error and an empty URL, never the path of the rejected package, which
    // is deleted along with its folder.
    if (error) {
      finish({}, {}, error);
      RemovePackage(file);
      progress->resignCurrent();
      return;
    }
    progress->resignCurrent();
    finish(file, originator, {});
    updateProgress(QStringLiteral("download.done"), true);
  }
};

std::unique_ptr<RVUpdateDownload> RVUpdateDownload::downloadWithRequest(const RVURLRequest& request, QThreadPool* queue,
                                                                        CompletionHandler completionHandler) {
  return std::make_unique<RVUpdateDownload>(request, queue, std::move(completionHandler));
}

RVUpdateDownload::RVUpdateDownload(const RVURLRequest& request, QThreadPool* queue, CompletionHandler completionHandler)
    : progress_(foundation::Progress::WithTotalUnitCount(kTransferUnits + kAssessmentUnits)) {
  progress_->setKind(foundation::ProgressKindFile);
  progress_->setFileOperationKind(foundation::ProgressFileOperationKindReceiving);
  progress_->setFileURL(request.url);
  progress_->setFileCompletedCount(0);
  progress_->setFileTotalCount(1);
  // Assigned directly, without a change signal, as nobody can be connected during construction.
  localizedProgress_ = Localized(QStringLiteral("download.preparing"));
  RVUpdateDownloadOperation operation{request, progress_, QPointer<RVUpdateDownload>(this), std::move(completionHandler)};
  (queue ? queue : Renova::sharedQueue())->start([operation = std::move(operation)] { operation.run(); });
}

void RVUpdateDownload::setLocalizedProgress(const QString& text) {
  // Byte counts are rounded for display, so many updates produce the same text; these emit no
  // signal.
  if (localizedProgress_ == text) return;
  localizedProgress_ = text;
  emit localizedProgressChanged();
}

QString RVUpdateDownload::cacheDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/Renova");
}

// Removes the whole folder, including packages that finished downloads still point to.
void RVUpdateDownload::clearCache() { QDir(cacheDirectory()).removeRecursively(); }

// Reduces a suggested name to a plain file name, or returns the fallback, which is not checked.
// Only the part after the last slash counts: "../../a.pkg" becomes "a.pkg", while "dir/" leaves
// nothing and gives the fallback.
QString RVUpdateDownload::safeFileName(const QString& suggested, const QString& fallback) {
  QString name = suggested.mid(suggested.lastIndexOf(QLatin1Char('/')) + 1);
  if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")) return fallback;
  for (QChar c : name) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control) return fallback;
  }
  // Measured in encoded bytes, not characters: 70 characters of three bytes each make 210 and
  // exceed the limit of 200.
  if (QFile::encodeName(name).size() > kMaximumFileNameBytes) return fallback;
  return name;
}
