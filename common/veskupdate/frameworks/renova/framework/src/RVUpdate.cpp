/*
 * Holds the details of one available update: its revision, the system it needs, where to download
 * it and how long the download should be. Every getter and setter takes the same mutex and works
 * on copies, so background steps and the main thread can share one object.
 */
#include "Renova/RVUpdate.hpp"

std::shared_ptr<RVUpdate> RVUpdate::updateWithVersion(const QString& revision, const QString& minimumSystem,
                                                      const QUrl& downloadURL) {
  return std::make_shared<RVUpdate>(revision, minimumSystem, downloadURL);
}

// The expected length is not a parameter; discovery sets it later, and only when the feed declares
// a usable one.
RVUpdate::RVUpdate(const QString& revision, const QString& minimumSystem, const QUrl& downloadURL) {
  setRevision(revision);
  setMinimumSystemVersion(minimumSystem);
  setDownloadURL(downloadURL);
}

QString RVUpdate::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

void RVUpdate::setRevision(const QString& revision) {
  std::lock_guard lock(mutex_);
  revision_ = revision;
}

QString RVUpdate::minimumSystemVersion() const {
  std::lock_guard lock(mutex_);
  return minimum_system_version_;
}

void RVUpdate::setMinimumSystemVersion(const QString& minimumSystemVersion) {
  std::lock_guard lock(mutex_);
  minimum_system_version_ = minimumSystemVersion;
}

QUrl RVUpdate::downloadURL() const {
  std::lock_guard lock(mutex_);
  return download_url_;
}

void RVUpdate::setDownloadURL(const QUrl& downloadURL) {
  std::lock_guard lock(mutex_);
  download_url_ = downloadURL;
}

qint64 RVUpdate::expectedContentLength() const {
  std::lock_guard lock(mutex_);
  return expected_content_length_;
}

void RVUpdate::setExpectedContentLength(qint64 length) {
  std::lock_guard lock(mutex_);
  // All negative lengths collapse to -1, so -500 is stored as -1 while 0 stays 0.
  expected_content_length_ = length < 0 ? -1 : length;
}

// Each getter locks separately, so a setter running at the same time can leave old and new values
// side by side in the text. A null string or an empty URL appears as "(null)", while an empty but
// non-null string appears as nothing, as in {2.1, , (null)}.
QString RVUpdate::description() const {
  auto shown = [](const QString& text) { return text.isNull() ? QStringLiteral("(null)") : text; };
  QUrl url = downloadURL();
  QString self = QStringLiteral("<RVUpdate: 0x%1>").arg(quintptr(this), 0, 16);
  // Joined, not chained through arg(): a value holding "%1" must stay as it is.
  return self + QLatin1Char('{') + shown(revision()) + QStringLiteral(", ") + shown(minimumSystemVersion()) +
         QStringLiteral(", ") + (url.isEmpty() ? QStringLiteral("(null)") : url.toString()) + QLatin1Char('}');
}
