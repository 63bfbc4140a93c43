#pragma once
// The site's HTTP Digest passwords: a realm and, per user name, the digest of
// "user:realm:passphrase" (32 lowercase hexadecimal digits). The passphrase itself is never
// kept. `username` and `digest` are the single user of files written before `users`
// existed; reading such a file moves that user into `users` and leaves both empty.
// A stored `enabled` that is no flag (2, "yes", …) reads as on and is reported as left out:
// a damaged file never opens the site without its passwords.
#include <QSet>
#include <QVariantMap>

#include "VOOptionSet.hpp"

class VOPasswordSet : public VOOptionSet {
  Q_OBJECT
  Q_PROPERTY(QString realm READ realm WRITE setRealm NOTIFY realmChanged)
  Q_PROPERTY(QVariantMap users READ users WRITE setUsers NOTIFY usersChanged)
  Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY usernameChanged)
  Q_PROPERTY(QString digest READ digest WRITE setDigest NOTIFY digestChanged)
  Q_PROPERTY(QStringList usernames READ usernames NOTIFY usersChanged)
  Q_PROPERTY(QStringList staleUsers READ staleUsers NOTIFY staleUsersChanged)

 public:
  static const QString kIdentifier;

  // What a scripting command that sets a passphrase answers: 0, or the error number and text.
  struct CommandResult {
    int errorNumber = 0;
    QString errorText;
  };

  explicit VOPasswordSet(QObject* parent = nullptr);

  QString identifier() const override { return kIdentifier; }
  qint64 sortOrder() const override { return 100; }
  QStringList optionKeys() const override;
  // The realm's default is a new random realm each time.
  QVariantMap optionDefaults() const override;

  const QString& realm() const { return realm_; }
  void setRealm(const QString& realm);
  const QVariantMap& users() const { return users_; }
  void setUsers(const QVariantMap& users);
  const QString& username() const { return username_; }
  void setUsername(const QString& username);
  const QString& digest() const { return digest_; }
  void setDigest(const QString& digest);
  // A realm holds no control characters: the service refuses them in a challenge.
  bool validateValue(const QString& key, const QVariant& value, foundation::Error* error = nullptr) const override;
  // The user names, sorted without regard to case.
  QStringList usernames() const;
  // The users whose digest was made in an earlier realm: they can't sign in until their
  // passphrase is set again (sorted as usernames). Changing the realm back, or setting a
  // user's passphrase, takes them off. Not stored in files.
  QStringList staleUsers() const;

  // Changing the realm while users exist locks every one of them out: the person is asked.
  QString confirmationForChange(const QString& key, const QVariant& value) const override;

  // Adds the user, or replaces that user's digest, with the digest of the passphrase in the
  // current realm.
  void setUsername(const QString& username, const QString& password);
  void removeUsername(const QString& username);
  void removeAllUsernames();

  static QString newRealm();
  // `length` letters from a to y, drawn from the system's cryptographic random source.
  static QString generateRandomString(int length);
  // 32 lowercase hexadecimal digits of the MD5 digest of the text's UTF-8 bytes, up to the
  // first zero byte.
  static QString md5HexDigest(const QString& text);

  // The scripting command that sets one user's passphrase, with its evaluated arguments.
  CommandResult secure(const QVariant& username, const QVariant& passphrase);


 signals:
  void realmChanged();
  void usersChanged();
  void usernameChanged();
  void digestChanged();
  void staleUsersChanged();

 protected:
  std::optional<QVariant> optionFromArchive(const QString& key, const archive::Value& value,
                                            foundation::Error* error) const override;
  QStringList entriesLeftOut(const QString& key, const archive::Value& value) const override;
  QString describeOption(const QString& key, const QVariant& value) const override;
  // A realm never makes the set active by itself: every new set draws its own, and a set
  // that is disabled and has no users is not in use whatever its realm.
  bool countsForActivity(const QString& key) const override;

 private:
  // The single user of an older file joins `users` when there are no others, and the two
  // single-user options are emptied: a user removed later must not come back from them.
  void optionsDecoded() override;
  // Follows which users' digests belong to an earlier realm.
  void optionDidChange(const QString& key, const QVariant& oldValue, const QVariant& newValue) override;

  QString realm_;
  QVariantMap users_;
  QString username_;
  QString digest_;
  QSet<QString> stale_;
  QString staleRealm_;  // the realm the stale users' digests were made in
};
