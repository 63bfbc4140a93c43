#pragma once
// The record of one available update, as discovery hands it to its caller. Any value may be
// null; the accessors may be used from any thread.
#include <QString>
#include <QUrl>
#include <memory>
#include <mutex>

class RVUpdate {
 public:
  static std::shared_ptr<RVUpdate> updateWithVersion(const QString& revision, const QString& minimumSystem,
                                                     const QUrl& downloadURL);
  RVUpdate(const QString& revision, const QString& minimumSystem, const QUrl& downloadURL);

  // The update's version (the feed entry's "r").
  QString revision() const;
  void setRevision(const QString& revision);
  // The lowest system version the update runs on (the feed entry's "msv").
  QString minimumSystemVersion() const;
  void setMinimumSystemVersion(const QString& minimumSystemVersion);
  // Where the package is fetched (the feed entry's "url").
  QUrl downloadURL() const;
  void setDownloadURL(const QUrl& downloadURL);
  // The package's size as the feed declares it; -1 when it declares none.
  qint64 expectedContentLength() const;
  void setExpectedContentLength(qint64 length);

  // "<RVUpdate: 0x…>{revision, minimum system version, download URL}", "(null)" for a
  // missing value.
  QString description() const;

 private:
  mutable std::mutex mutex_;
  QString revision_;
  QString minimum_system_version_;
  QUrl download_url_;
  qint64 expected_content_length_ = -1;
};
