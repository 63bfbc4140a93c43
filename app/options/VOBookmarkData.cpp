/*
 * Makes bookmark data from a URL's local path and turns the maker's failure into the application's
 * error type.
 */
#include "VOBookmarkData.hpp"

#include <QFile>

#include "bookmark/bookmark.hpp"

namespace VOBookmarkData {

QByteArray ForURL(const QUrl& url, foundation::Error* error) {
  // Bookmark errors carry no code of their own.
  constexpr qint64 kCode = 1;
  platform::Error failure;
  const std::string data = bookmark::CreateBookmark(QFile::encodeName(url.toLocalFile()).toStdString(), &failure);
  if (data.empty()) {
    // Empty data may come without a reason, and the caller's error still needs a text.
    if (!failure) failure = platform::Error("Only local folders can be bookmarked");
    if (error) *error = foundation::Error(QStringLiteral("bookmark"), kCode, QString::fromStdString(failure.text()));
    return {};
  }
  return QByteArray::fromStdString(data);
}

}  // namespace VOBookmarkData
