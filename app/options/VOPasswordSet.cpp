/*
 * Keeps a digest per user name together with the realm that new digests are made in. Edits copy
 * the user map, change the copy and hand it to setUsers; changeOption then stores and announces it
 * and calls optionDidChange, which updates stale_. The scripting command secure checks its
 * arguments and takes the same path. Archive values pass through optionFromArchive first, and
 * optionsDecoded runs once they are assigned, to fold the single-user pair into the map.
 */
#include "VOPasswordSet.hpp"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <algorithm>

#include "VOOptionValues.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

const QString VOPasswordSet::kIdentifier = QStringLiteral("password");

namespace {
const QString kRealm = QStringLiteral("realm");
const QString kUsers = QStringLiteral("users");
const QString kUsername = QStringLiteral("username");
const QString kDigest = QStringLiteral("digest");
}  // namespace

// Called here because virtual calls made during the base constructor would still resolve to
// VOOptionSet and miss this kind's keys and defaults.
VOPasswordSet::VOPasswordSet(QObject* parent) : VOOptionSet(parent) { finishInitialisation(); }

QStringList VOPasswordSet::optionKeys() const { return VOOptionSet::optionKeys() << kRealm << kUsers << kUsername << kDigest; }

QVariantMap VOPasswordSet::optionDefaults() const {
  QVariantMap defaults = VOOptionSet::optionDefaults();
  defaults.insert(kRealm, newRealm());
  defaults.insert(kUsers, QVariantMap());
  return defaults;
}

void VOPasswordSet::setRealm(const QString& realm) { changeOption(kRealm, realm_, realm, &VOPasswordSet::realmChanged); }
void VOPasswordSet::setUsers(const QVariantMap& users) { changeOption(kUsers, users_, users, &VOPasswordSet::usersChanged); }
void VOPasswordSet::setUsername(const QString& username) {
  changeOption(kUsername, username_, username, &VOPasswordSet::usernameChanged);
}
void VOPasswordSet::setDigest(const QString& digest) { changeOption(kDigest, digest_, digest, &VOPasswordSet::digestChanged); }

bool VOPasswordSet::validateValue(const QString& key, const QVariant& value, foundation::Error* error) const {
  if (key != kRealm || OptionValues::IsPlainText(value.toString())) return true;
  if (error) {
    *error = foundation::Error(QStringLiteral("VOPasswordSet"), -1,
                               foundation::LocalizedString(QStringLiteral("validate.realm.control")));
  }
  return false;
}

QStringList VOPasswordSet::usernames() const {
  QStringList names = users_.keys();
  // The map orders its keys by code unit, which puts "Zoe" before "adam"; this sort puts "adam"
  // first.
  std::sort(names.begin(), names.end(),
            [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
  return names;
}

QStringList VOPasswordSet::staleUsers() const {
  // Asked whenever the dashboard looks at the site: most often nobody is locked out, and
  // sorting tens of thousands of names to find that out held the window.
  if (stale_.isEmpty()) return {};
  // Walking usernames() instead of the unordered stale_ gives the result its sorted order.
  QStringList names;
  for (const QString& name : usernames())
    if (stale_.contains(name)) names.append(name);
  return names;
}

QString VOPasswordSet::confirmationForChange(const QString& key, const QVariant& value) const {
  // Without users no digest depends on the realm, and an equal realm changes nothing, so neither
  // case needs a question.
  if (key != kRealm || users_.isEmpty() || value.toString() == realm_) return {};
  return foundation::Format(foundation::LocalizedString(QStringLiteral("options.password.realm.confirm")),
                            {usernames().join(QStringLiteral(", "))});
}

// Runs after changeOption has stored the new value, so the previous one is available only through
// `oldValue`. The copy in `before` limits staleUsersChanged to calls that really alter the set.
void VOPasswordSet::optionDidChange(const QString& key, const QVariant& oldValue, const QVariant& newValue) {
  const QSet<QString> before = stale_;
  if (key == kRealm) {
    if (!stale_.isEmpty() && newValue.toString() == staleRealm_) {
      // Back in the realm the digests were made in: everyone can sign in again.
      stale_.clear();
    } else if (stale_.isEmpty() && !users_.isEmpty()) {
      staleRealm_ = oldValue.toString();
      for (auto it = users_.constBegin(); it != users_.constEnd(); ++it) stale_.insert(it.key());
    }
  } else if (key == kUsers) {
    // A user whose digest changed has a passphrase of the current realm; one removed is gone.
    const QVariantMap old = oldValue.toMap();
    const QVariantMap now = newValue.toMap();
    // erase already returns the next iterator, so the loop advances only when it keeps a name.
    // With anna and bob stale, a new digest for anna alone leaves just bob.
    for (auto it = stale_.begin(); it != stale_.end();) {
      if (!now.contains(*it) || now.value(*it) != old.value(*it)) {
        it = stale_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (stale_ != before) emit staleUsersChanged();
}

void VOPasswordSet::setUsername(const QString& username, const QString& password) {
  // The realm is part of the hashed text, so the digest fits only the realm held at this moment:
  // user anna, realm R and passphrase p give the MD5 of "anna:R:p". A new realm must therefore be
  // set before this call, not after it.
  QString digest = md5HexDigest(foundation::Format(u"%@:%@:%@", {username, realm_, password}));
  QVariantMap users = users_;
  users.insert(username, digest);
  setUsers(users);
}

void VOPasswordSet::removeUsername(const QString& username) {
  // Removing an unknown name leaves the copy equal to users_, and changeOption then returns
  // without announcing anything.
  QVariantMap users = users_;
  users.remove(username);
  setUsers(users);
}

void VOPasswordSet::removeAllUsernames() { setUsers({}); }

QString VOPasswordSet::newRealm() { return foundation::Format(u"Vesk Ostrel (%@)", {generateRandomString(8)}); }

QString VOPasswordSet::generateRandomString(int length) {
  QString text;
  for (int i = 0; i < length; ++i) text += QChar(u'a' + QRandomGenerator::system()->bounded(25));
  return text;
}

QString VOPasswordSet::md5HexDigest(const QString& text) {
  QByteArray bytes = text.toUtf8();
  qsizetype zero = bytes.indexOf('\0');
  if (zero >= 0) bytes.truncate(zero);
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

VOPasswordSet::CommandResult VOPasswordSet::secure(const QVariant& username, const QVariant& passphrase) {
  // The type must be exactly a text; a number is refused, not converted. Both checks return before
  // anything is stored.
  if (username.typeId() != QMetaType::QString || passphrase.typeId() != QMetaType::QString) return {-1703, {}};
  if (username.toString().isEmpty() || passphrase.toString().isEmpty()) {
    return {-1702, QStringLiteral("Username and passphrase must be non-zero length.")};
  }
  setUsername(username.toString(), passphrase.toString());
  return {};
}

bool VOPasswordSet::countsForActivity(const QString& key) const { return key != kRealm; }

std::optional<QVariant> VOPasswordSet::optionFromArchive(const QString& key, const archive::Value& value,
                                                         foundation::Error* error) const {
  if (key == kRealm || key == kUsername) return OptionValues::PlainText(value);
  if (key == kUsers) return OptionValues::Users(value);
  if (key == kDigest) return OptionValues::Digest(value);
  // A flag that is no flag fails closed: passwords stay on (and the flag is reported as left
  // out), so nothing is served without them until the person turns them off.
  if (key == kEnabledKey) return OptionValues::Flag(value).value_or(QVariant(true));
  return VOOptionSet::optionFromArchive(key, value, error);
}

QStringList VOPasswordSet::entriesLeftOut(const QString& key, const archive::Value& value) const {
  QStringList dropped;
  // optionFromArchive drops bad users without naming them, so the value is walked again to collect
  // their names.
  if (key == kUsers) OptionValues::Users(value, &dropped);
  // A bad flag reads as true in optionFromArchive and so looks usable; it has to be named here to
  // be reported. The number 2, for example, gives true and adds the key.
  if (key == kEnabledKey && !OptionValues::Flag(value)) dropped.append(key);
  return dropped;
}

QString VOPasswordSet::describeOption(const QString& key, const QVariant& value) const {
  // Digests stay out of every text form: only the names of the users.
  if (key == kDigest) return {};
  // Takes the names from the stored users_, since `value` also holds the digests.
  if (key == kUsers) return usernames().join(QLatin1String(", "));
  return VOOptionSet::describeOption(key, value);
}

void VOPasswordSet::optionsDecoded() {
  // This must come before the two resets below, which empty the pair it reads. When users_ already
  // has entries, they stay and the pair is discarded.
  if (users_.isEmpty() && !username_.isEmpty() && !digest_.isEmpty()) setUsers({{username_, digest_}});
  // Setting none always counts as a change, so without the isNull tests every reading would
  // announce both options.
  if (!username_.isNull()) setUsername(QString());
  if (!digest_.isNull()) setDigest(QString());
}
