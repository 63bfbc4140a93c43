#pragma once
// The folder that the site publishes. In files and on the clipboard the folder is bookmark
// data, which names the folder by its path and which the service resolves too. A folder that
// is moved while the set names it can be followed (movedPath: the set keeps a descriptor of
// it); one moved while the application was not running is not found again. A folder that is
// missing keeps its path, in the set and in the file, so the person sees what was lost.
// While the set names a folder, the folder is counted in the register of folders in use.
//
// The bookmark is signed under this person's key (VOBookmarkSignature). A folder read
// without a signature that checks (a document made by someone else, edited, or saved before
// bookmarks were signed) is shown but turned off; when the document wanted it on, the set
// awaits the person's answer (awaitingConfirmation) before anything is published. Saving
// signs it. A bookmark of an item that is not a folder is refused.
//
// A bookmark names the folder by identity: its real path (no links) with its device and
// inode. When another folder is at the path (replaced, or reached through a link that was
// not there) the bookmark is unverified whatever its signature, and `replacedBy` is the
// folder there now; until the person publishes that one, files keep naming the folder that
// was there.
//
// The document binds the settings that widen what the folder is exposed to, with the
// bookmark, under the same key (settingsSignature); a folder read with a good signature
// whose settings do not check (checkSettingsSignature) is turned off and asked about too.
#include <QUrl>

#include "VOOptionSet.hpp"

class VORootFolderSet : public VOOptionSet {
  Q_OBJECT
  Q_PROPERTY(QUrl path READ path WRITE setPath NOTIFY pathChanged)

 public:
  static const QString kIdentifier;

  explicit VORootFolderSet(QObject* parent = nullptr);
  ~VORootFolderSet() override;

  QString identifier() const override { return kIdentifier; }
  bool essential() const override { return true; }
  QStringList optionKeys() const override;
  // The path's default is the default site among the application's resources, or none when
  // it is missing.
  QVariantMap optionDefaults() const override;

  const QUrl& path() const { return path_; }
  void setPath(const QUrl& path);

  // The folder read last was turned off until the person agrees to publish it. Turning the
  // set on, or another folder, settles it.
  bool awaitingConfirmation() const { return awaitingConfirmation_; }
  // The person's answer: publishing turns the set on.
  void confirmPath(bool publish);
  // The real path of the folder now at the path when the folder read last was replaced
  // there since its bookmark was made; empty otherwise.
  const QString& replacedBy() const { return replacedBy_; }

  // The tag binding the bookmark that the last encoding wrote to `settings`; empty when it
  // wrote no folder or there is no key.
  QByteArray settingsSignature(const QByteArray& settings) const;
  // After a document was read: when its folder had a good signature and `signature` does not
  // bind that bookmark to `settings`, the set is turned off and, had it been on, awaits the
  // person's answer as for a folder without a signature.
  void checkSettingsSignature(const QByteArray& settings, const archive::Value& signature);

  // The user chose `folder` in the interface's open panel: it becomes the path.
  void chooseFolder(const QUrl& folder);
  // Moves the counted access from the old folder to the new one.
  void didChangePath(const QUrl& oldPath, const QUrl& newPath);
  // Where the folder named by `path` is now when it was moved since it was set (the kernel
  // follows it through the set's descriptor); empty when it was not moved, or is gone.
  QUrl movedPath() const;

  // The default site's folder among the application's resources; empty when missing.
  static QUrl DefaultPath();

 signals:
  void pathChanged();

 protected:
  std::optional<QVariant> optionFromArchive(const QString& key, const archive::Value& value,
                                            foundation::Error* error) const override;
  std::optional<archive::Value> optionToArchive(const QString& key, const QVariant& value) const override;
  void optionDidChange(const QString& key, const QVariant& oldValue, const QVariant& newValue) override;
  void decodedValuesWillBeAssigned(QVariantMap& values) override;
  void optionsDecoded() override;

 private:
  QUrl path_;
  // The default path that the constructor assigns is not counted.
  bool countingPaths_ = false;
  // Whether the last bookmark read had no signature that checks.
  mutable bool readUnverified_ = false;
  bool confirmationAfterAssigning_ = false;
  bool awaitingConfirmation_ = false;
  // A descriptor (O_PATH) of the folder at `path_` when it was set; -1 for none.
  int folder_ = -1;
  // The last bookmark data made or read for a path: written again while that folder is
  // missing, so the file keeps the person's path.
  mutable QUrl bookmarkPath_;
  mutable QByteArray bookmark_;
  // The bookmark (without signature) of the last read, and whether the read showed it the
  // person's own (a good signature, the folder still the one named) so that the settings
  // signature is checked against it.
  mutable QByteArray readBookmark_;
  bool trustedRead_ = false;
  // A read folder that was replaced: the folder there now and the bookmark of the one before,
  // while being read (read…) and once the values are the set's.
  mutable QString readReplacedBy_;
  mutable QByteArray readRemembered_;
  QString replacedBy_;
  QByteArray rememberedBookmark_;
  // The bookmark that the last encoding of the path wrote; empty when it wrote none.
  mutable QByteArray writtenBookmark_;
};
