#pragma once
// Bookmark data of a local file or folder: what a document file keeps and what the
// web-server service resolves again to find the item.
#include <QByteArray>
#include <QUrl>

#include "foundation/error.hpp"

namespace VOBookmarkData {

// The bookmark data of the local item that `url` names, or empty data with `error` (domain
// "bookmark", the maker's text) when there is none: no local path, or no such item.
QByteArray ForURL(const QUrl& url, foundation::Error* error = nullptr);

}  // namespace VOBookmarkData
