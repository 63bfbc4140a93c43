/*
 * Writes a fixed list of log entries to a text file and reports the progress as an activity. The
 * constructor begins the activity and works out the file name; finish or cancel later resumes that
 * activity and completes it. The file's contents are built in memory by data() only when finish
 * runs.
 */
#include "VOLogExport.hpp"

#include <QDir>
#include <QSaveFile>

#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

using foundation::Format;
using foundation::LocalizedString;

namespace {

// This pair identifies the activity: begin and resume must use the same two values to meet.
const QString kActivity = QStringLiteral("activity.export.log");
const QString kIdentifier = QStringLiteral("log");

// The last path component of `path` without its extension; empty for no folder.
QString BaseName(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  // Without a slash lastIndexOf gives -1, so the whole text is kept.
  QString name = clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // A dot in first place is no extension: ".site" stays whole, while "example.com" becomes
  // "example".
  if (dot > 0) name.truncate(dot);
  return name;
}

}  // namespace

const QString VOLogExport::kErrorDomain = QStringLiteral("VOLogExport");

VOLogExport::VOLogExport(VeskActivityController* activities, VOLogEntryList entries, const QString& rootFolderPath,
                         const QDateTime& now)
    : activities_(activities), entries_(std::move(entries)) {
  if (activities_) {
    activities_->beginActivity(kActivity, kIdentifier)->updateStatus(LocalizedString(QStringLiteral("activity.export.log.copy")));
  }
  const QDateTime local = now.toLocalTime();
  const QString stamp = Format(u"%04ld%02ld%02ldT%02ld%02ld%02ld",
                               {local.date().year(), local.date().month(), local.date().day(), local.time().hour(),
                                local.time().minute(), local.time().second()});
  QString base = BaseName(rootFolderPath);
  // Also reached for the root folder "/", which has no last component.
  if (base.isEmpty()) base = LocalizedString(QStringLiteral("export.log.filename.untitled"));
  proposedFileName_ = Format(LocalizedString(QStringLiteral("export.log.filename")), {stamp, base});
}

QStringList VOLogExport::allowedFileTypes() { return {QStringLiteral("txt"), QStringLiteral("log")}; }

QByteArray VOLogExport::data() const {
  QByteArray bytes;
  // Each line brings its own line feed, so nothing is added between entries.
  for (const auto& entry : entries_) bytes.append(entry->commonLogFormat().toUtf8());
  return bytes;
}

foundation::Error VOLogExport::finish(const QString& path) {
  std::shared_ptr<VeskActivity> activity;
  // Tested anew because the QPointer turns null if the controller was destroyed since the
  // constructor ran.
  if (activities_) {
    activity = activities_->resumeActivity(kActivity, kIdentifier);
    activity->updateStatus(LocalizedString(QStringLiteral("activity.export.log.writing")));
  }
  QSaveFile file(path);
  const QByteArray bytes = data();
  foundation::Error error;
  // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed open
  // or a short write leaves an existing file as it was.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    error = foundation::Error(kErrorDomain, file.error(),
                              Format(LocalizedString(QStringLiteral("export.log.error.write")),
                                     {QDir::toNativeSeparators(path), file.errorString()}));
    if (activity) activity->completeWithError(error);
    return error;
  }
  if (activity) activity->completeWithResult(LocalizedString(QStringLiteral("activity.export.log.success")));
  return error;
}

void VOLogExport::cancel() {
  if (!activities_) return;
  activities_->resumeActivity(kActivity, kIdentifier)
      ->completeWithResult(LocalizedString(QStringLiteral("activity.export.log.cancelled")));
}
