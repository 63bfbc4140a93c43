#pragma once
// Exporting a site's request log as a text file in the common log format, one line per
// entry, oldest first, UTF-8.
//
//   VOLogExport exporting(document->activityController(), document->log(), rootFolderPath);
//   … ask where, proposing exporting.proposedFileName() …
//   if (chosen) error = exporting.finish(path); else exporting.cancel();
//
// Making an export begins the activity "activity.export.log" and takes the entries as they
// are then: entries that arrive while the person chooses a file are not exported. finish
// writes the file atomically (a new file moved into place) and completes the activity with
// the result or the error, which the caller also presents. Main thread only; the window
// that asks for the file owns the export while it asks.
#include <QDateTime>
#include <QPointer>
#include <QStringList>

#include "VOLogEntry.hpp"
#include "VeskActivity/VeskActivityController.hpp"
#include "foundation/error.hpp"

class VOLogExport {
 public:
  static const QString kErrorDomain;

  // `rootFolderPath` is the site's folder (empty when it has none); `now` dates the proposed
  // file name.
  VOLogExport(VeskActivityController* activities, VOLogEntryList entries, const QString& rootFolderPath,
              const QDateTime& now = QDateTime::currentDateTime());

  // The file name extensions the file may have.
  static QStringList allowedFileTypes();
  // The proposed file name: "export.log.filename" filled with the time stamp
  // (YYYYMMDDThhmmss in local time) and the folder's name without its extension
  // ("export.log.filename.untitled" without a folder).
  QString proposedFileName() const { return proposedFileName_; }
  // The file's bytes: every entry's common-log-format line, oldest first.
  QByteArray data() const;

  // Writes the file at `path`; the error when it could not be written (the log and any file
  // already at `path` are then unchanged).
  foundation::Error finish(const QString& path);
  // The person chose no file: nothing is written, and the activity ends as cancelled.
  void cancel();

 private:
  QPointer<VeskActivityController> activities_;
  VOLogEntryList entries_;
  QString proposedFileName_;
};
