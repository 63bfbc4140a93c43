#pragma once
// Bookmarks signed under this person's own key, which lives in their configuration folder
// ("bookmark-signing-key", made on first use). A folder whose bookmark checks was chosen by
// this person in this application; any other folder named by a document is only shown
// until the person agrees to publish it.
#include <QByteArray>
#include <QString>

namespace VOBookmarkSignature {

// Where the key is kept.
QString KeyPath();

// `bookmark` with its signature; unchanged (and so unsigned) when there is no usable key.
QByteArray Sign(const QByteArray& bookmark);

struct Checked {
  QByteArray bookmark;  // without the signature
  bool verified = false;
};
// The bookmark inside `data`, and whether its signature checks under this person's key.
Checked Check(const QByteArray& data);

// The tag that binds `bookmark` (without its signature) to `settings` under this person's
// key; empty when there is no usable key.
QByteArray SignSettings(const QByteArray& bookmark, const QByteArray& settings);
// Whether `tag` binds `bookmark` to `settings` under this person's key.
bool CheckSettings(const QByteArray& bookmark, const QByteArray& settings, const QByteArray& tag);

}  // namespace VOBookmarkSignature
