/*
 * Exercises the six kinds of option set: defaults, order, activity and change signals, then
 * password digests, the clipboard and the count of folders in use. Most tests make fresh sets,
 * change them through setters or setValue and read back their state or the signals they sent.
 * Clipboard tests pass a set's own item, or an archive built by hand with Pasted and Item, to the
 * reader of a second set. Folder counts live in one controller shared by the whole process, so
 * those tests use temporary folders of their own.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "VOLocalPortSet.hpp"
#include "VONATSet.hpp"
#include "VOOstrelSet.hpp"
#include "VOPasswordSet.hpp"
#include "VOReachSet.hpp"
#include "VORootFolderSet.hpp"
#include "VOSecureResourcesController.hpp"
#include "archive/keyed_archiver.hpp"
#include "bookmark/bookmark.hpp"

namespace {

// Folders are signed under a key of this run's own, never under the account's.
class OwnConfiguration : public ::testing::Environment {
 public:
  // GoogleTest calls this once before the first test, so a lookup of the configuration folder made
  // during a test finds the temporary one. encodeName turns the path into the bytes the file
  // system uses.
  void SetUp() override { qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder_.path())); }

 private:
  // Held by the environment object so that the folder lasts through all tests; it is deleted from
  // disk when the object is destroyed.
  QTemporaryDir folder_;
};
// Registered while the program's globals are initialized, because there is no main here to do it
// in. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const kOwnConfiguration = ::testing::AddGlobalTestEnvironment(new OwnConfiguration);

using archive::Value;

// Makes one new set of each kind. The order is part of the contract: KindsDescribeThemselves
// matches these by position with its table.
std::vector<std::unique_ptr<VOOptionSet>> AllKinds() {
  std::vector<std::unique_ptr<VOOptionSet>> sets;
  sets.push_back(std::make_unique<VONATSet>());
  sets.push_back(std::make_unique<VOPasswordSet>());
  sets.push_back(std::make_unique<VOReachSet>());
  sets.push_back(std::make_unique<VOLocalPortSet>());
  sets.push_back(std::make_unique<VOOstrelSet>());
  sets.push_back(std::make_unique<VORootFolderSet>());
  return sets;
}

TEST(OptionSets, KindsDescribeThemselves) {
  struct Expected {
    const char* identifier;
    qint64 sortOrder;
    bool essential, hidden, enabledHidden, enabled;
    QStringList keys;
  };
  // One row for each set from AllKinds, in the same order, since row i is read for set i. A new
  // kind needs its row at the matching place.
  const std::vector<Expected> expected = {
      {"nat", 200, false, false, false, false, {"enabled", "port"}},
      {"password", 100, false, false, false, false, {"enabled", "realm", "users", "username", "digest"}},
      {"reach", 0, true, false, true, true, {"enabled", "reach"}},
      {"localport", 100, false, false, false, false, {"enabled", "port"}},
      {"ostrel", 0, true, true, false, true, {"enabled", "domain"}},
      {"rootfolder", 0, true, false, false, true, {"enabled", "path"}},
  };
  auto sets = AllKinds();
  for (size_t i = 0; i < sets.size(); ++i) {
    const auto& set = *sets[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.identifier);
    EXPECT_EQ(set.identifier(), e.identifier);
    EXPECT_EQ(set.sortOrder(), e.sortOrder);
    EXPECT_EQ(set.essential(), e.essential);
    EXPECT_EQ(set.hidden(), e.hidden);
    EXPECT_EQ(set.enabledHidden(), e.enabledHidden);
    EXPECT_EQ(set.enabled(), e.enabled);
    // The lists are compared in order, so the position of a key counts as well as its presence;
    // each kind begins with enabled.
    EXPECT_EQ(set.optionKeys(), e.keys);
    // Only the essential sets are active when new.
    EXPECT_EQ(set.isActive(), e.essential);
    EXPECT_TRUE(set.errors().isEmpty());
    // Titles come from the application's string table.
    EXPECT_NE(set.localisedTitle(), QStringLiteral("options.title.") + e.identifier);
  }
}

// Three kinds share sort order 0 and two share 100, so the number alone does not settle the order.
// Shuffling first shows that ties are also settled the same way, whatever order the sets arrive
// in.
TEST(OptionSets, AnyOrderSortsToTheOneOrder) {
  auto owned = AllKinds();
  // Sorting moves only these plain pointers; the sets stay owned by the vector above, which must
  // live as long as the list is used.
  QList<VOOptionSet*> sets;
  for (auto& set : owned) sets.append(set.get());
  std::mt19937 shuffle(7);
  for (int round = 0; round < 10; ++round) {
    std::shuffle(sets.begin(), sets.end(), shuffle);
    VOOptionSet::sortSets(sets);
    QStringList order;
    for (auto* set : sets) order.append(set->identifier());
    EXPECT_EQ(order, QStringList({"rootfolder", "reach", "ostrel", "password", "localport", "nat"}));
  }
}

// A set that is off counts as active while a value differs from its default; one that is on is
// active whatever its values.
TEST(OptionSets, ActivityFollowsValuesUntilEnabled) {
  VOLocalPortSet set;
  struct Step {
    std::function<void()> change;
    bool active;
  };
  // The steps build on one another. Going back to 50123 ends the activity in step 1, but not in
  // step 4, because the set was enabled in step 2. The last step turns it off with the default
  // port in place, so nothing keeps it active.
  const std::vector<Step> steps = {
      {[&] { set.setPort(8080); }, true},
      {[&] { set.setPort(50123); }, false},
      {[&] { set.setEnabled(true); }, true},
      {[&] { set.setPort(9000); }, true},
      {[&] { set.setPort(50123); }, true},
      {[&] { set.setEnabled(false); }, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].change();
    EXPECT_EQ(set.isActive(), steps[i].active) << "step " << i;
  }
}

TEST(OptionSets, PasswordSetIsActiveByUsersNotByItsRealm) {
  VOPasswordSet set;
  EXPECT_FALSE(set.isActive());
  // Changing the realm differs from changing a port: it is a value of the set, but does not make
  // it active on its own.
  set.setRealm(QStringLiteral("Another realm"));
  EXPECT_FALSE(set.isActive());
  set.revertToInitialValues();
  EXPECT_FALSE(set.isActive());
  // With a passphrase, the name goes into the users together with its digest. The form with one
  // argument sets the single username option instead.
  set.setUsername(QStringLiteral("alice"), QStringLiteral("secret"));
  EXPECT_TRUE(set.isActive());
  set.removeAllUsernames();
  EXPECT_FALSE(set.isActive());
  // The single username makes the set active too, even with no digest beside it.
  set.setValue(QStringLiteral("username"), QStringLiteral("bob"));
  EXPECT_TRUE(set.isActive());
}

// An invalid QVariant means none. The values are first moved off their defaults, so that reading
// the default afterwards proves it was put back: the port goes from 8080 to 50123 and the reach
// from 2 to 1.
TEST(OptionSets, NoneGivesTheDefault) {
  VOLocalPortSet port;
  VOReachSet reach;
  VONATSet nat;
  port.setPort(8080);
  reach.setReach(2);
  reach.setEnabled(false);
  nat.setEnabled(true);
  EXPECT_TRUE(port.setValue("port", QVariant()));
  EXPECT_TRUE(reach.setValue("reach", QVariant()));
  EXPECT_TRUE(reach.setValue("enabled", QVariant()));
  EXPECT_TRUE(nat.setValue("enabled", QVariant()));
  EXPECT_EQ(port.port(), 50123u);
  EXPECT_EQ(reach.reach(), 1u);
  // The default of enabled depends on the kind: none turns an essential set on and any other set
  // here off.
  EXPECT_TRUE(reach.enabled());  // essential
  EXPECT_FALSE(nat.enabled());
  // Options without a default become none; unknown keys are refused.
  VOPasswordSet password;
  password.setUsername(QStringLiteral("x"));
  EXPECT_TRUE(password.setValue("username", QVariant()));
  EXPECT_TRUE(password.username().isNull());
  EXPECT_FALSE(password.setValue("nonsense", 1));
  // Answers whether there was a default to fall back on. For username there is none, so this is
  // false, although setValue with none succeeds and clears the option.
  EXPECT_FALSE(password.setNilValueForKey("username"));
}

TEST(OptionSets, AssociatedValuesHoldOnlyPresentOptions) {
  VOPasswordSet set;
  // A QVariantMap gives its keys sorted, so this does not depend on the order in which the set
  // lists its options. The username and the digest are missing because they are still none.
  EXPECT_EQ(set.associatedValuesForChangedKeyPaths().keys(), QStringList({"enabled", "realm", "users"}));
  set.setDigest(QStringLiteral("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(set.associatedValuesForChangedKeyPaths().contains("digest"));
  VOLocalPortSet port;
  EXPECT_EQ(port.associatedValuesForChangedKeyPaths(), QVariantMap({{"enabled", false}, {"port", QVariant::fromValue(quint64{50123})}}));
}

// The three flags are views of one number, so at most one of them holds at a time: 0 is the
// computer and 2 is Ostrel, while a new set starts at 1.
TEST(OptionSets, ReachFlags) {
  VOReachSet set;
  int changes = 0;
  QObject::connect(&set, &VOReachSet::reachChanged, [&] { ++changes; });
  set.setReachOstrel(true);
  EXPECT_EQ(set.reach(), 2u);
  EXPECT_FALSE(set.reachComputer());
  EXPECT_FALSE(set.reachLocalNetwork());
  EXPECT_TRUE(set.reachOstrel());
  // Turning off a flag that does not hold changes nothing. It neither picks another reach nor
  // sends a signal.
  set.setReachComputer(false);
  EXPECT_EQ(set.reach(), 2u);
  // Set by name through Qt's property system, which shows that the flag is a writable property and
  // not only a C++ setter.
  set.setProperty("reachComputer", true);
  EXPECT_EQ(set.reach(), 0u);
  // The two changes are from 1 to 2 and from 2 to 0.
  EXPECT_EQ(changes, 2);
}

TEST(OptionSets, ChangesCarryOldAndNewValues) {
  VOLocalPortSet set;
  QList<std::tuple<QString, QVariant, QVariant>> seen;
  QObject::connect(&set, &VOOptionSet::optionChanged,
                   [&](const QString& key, const QVariant& before, const QVariant& after) { seen.append({key, before, after}); });
  set.setPort(8080);
  set.setPort(8080);  // the same value again is no change
  set.setEnabled(true);
  // Three calls but two changes, since the second 8080 equals the value already held.
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(std::get<0>(seen[0]), "port");
  EXPECT_EQ(std::get<1>(seen[0]).toULongLong(), 50123u);
  EXPECT_EQ(std::get<2>(seen[0]).toULongLong(), 8080u);
  EXPECT_EQ(std::get<0>(seen[1]), "enabled");

  VOPasswordSet password;
  int changes = 0;
  QObject::connect(&password, &VOOptionSet::optionChanged, [&] { ++changes; });
  // The username is none from the start, so both calls set what is already there and both are
  // still announced, unlike the repeated port above.
  password.setUsername(QString());
  password.setUsername(QString());
  EXPECT_EQ(changes, 2) << "setting none always counts as a change";
}

// The API errors come first in the joined list even though the state errors were set first, so the
// order does not depend on which arrived earlier. Each of the two setters signals once.
TEST(OptionSets, ErrorsJoinBothLists) {
  VONATSet set;
  int changes = 0;
  QObject::connect(&set, &VOOptionSet::errorsChanged, [&] { ++changes; });
  set.setStateErrors({"state"});
  set.setApiErrors({"api"});
  EXPECT_EQ(set.errors(), QStringList({"api", "state"}));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(VOOptionSet::keyPathsForValuesAffectingErrors(), QStringList({"stateErrors", "apiErrors"}));
}

// ---- Passwords ----

QString Md5sum(const QByteArray& input) {
  // A separate program computes the digest, so the test does not compare the code under test with
  // itself.
  QProcess process;
  process.start("md5sum", {});
  process.write(input);
  // Closing the input tells md5sum that the text has ended. Without it the program would go on
  // waiting for more, and the wait below would run its full ten seconds.
  process.closeWriteChannel();
  process.waitForFinished(10000);
  // The tool prints the digest, then spaces and a file name, so the text before the first space is
  // the digest.
  return QString::fromLatin1(process.readAllStandardOutput()).section(' ', 0, 0);
}

TEST(PasswordSet, DigestIsWhatMd5sumGives) {
  VOPasswordSet set;
  set.setUsername(QStringLiteral("alice"), QStringLiteral("secret"));
  // The digested text is the name, the realm and the passphrase joined by colons. It follows that
  // a digest only fits the realm it was made under.
  QString expected = Md5sum(("alice:" + set.realm() + ":secret").toUtf8());
  // Stops here if md5sum did not run: its output would then be empty, and the comparison below
  // would wrongly look like a bad digest.
  ASSERT_EQ(expected.size(), 32);
  EXPECT_EQ(set.users().value("alice").toString(), expected);
  // Non-ASCII names and passphrases are digested as UTF-8.
  set.setUsername(QStringLiteral("zoë"), QStringLiteral("pässwörd"));
  EXPECT_EQ(set.users().value("zoë").toString(), Md5sum(("zoë:" + set.realm() + ":pässwörd").toUtf8()));
}

TEST(PasswordSet, SettingAUserAgainReplacesOnlyThatEntry) {
  VOPasswordSet set;
  set.setUsername("alice", "one");
  set.setUsername("Bob", "two");
  QString bob = set.users().value("Bob").toString();
  // Setting a known name again overwrites its digest in place, so there are still two users and
  // Bob's digest is the one saved above.
  set.setUsername("alice", "three");
  EXPECT_EQ(set.users().size(), 2);
  EXPECT_EQ(set.users().value("alice").toString(), VOPasswordSet::md5HexDigest("alice:" + set.realm() + ":three"));
  EXPECT_EQ(set.users().value("Bob").toString(), bob);
  set.setUsername("carol", "x");
  // Plain code-unit order would put Bob first, since capital letters come before small ones. The
  // expected order does not, so the names are not simply the keys of the map.
  EXPECT_EQ(set.usernames(), QStringList({"alice", "Bob", "carol"}));
  set.removeUsername("Bob");
  EXPECT_EQ(set.usernames(), QStringList({"alice", "carol"}));
}

TEST(PasswordSet, DigestStopsAtTheFirstZero) {
  // The length of 5 is passed because the literal would otherwise end at its zero, and the string
  // would be just ab before it reached the digest.
  EXPECT_EQ(VOPasswordSet::md5HexDigest(QString::fromUtf8("ab\0cd", 5)), VOPasswordSet::md5HexDigest("ab"));
  EXPECT_EQ(VOPasswordSet::md5HexDigest(""), "d47674ac2c7e54972b55dccb0338e717");
}

TEST(PasswordSet, RealmsHaveEightLettersFromAToY) {
  QRegularExpression form(QStringLiteral("^Vesk Ostrel \\([a-y]{8}\\)$"));
  QSet<QString> realms;
  for (int i = 0; i < 1000; ++i) {
    QString realm = VOPasswordSet::newRealm();
    ASSERT_TRUE(form.match(realm).hasMatch()) << realm.toStdString();
    realms.insert(realm);
  }
  // Eight letters out of 25 give about 152 billion realms, so a thousand draws should hardly ever
  // repeat. The limit leaves a little room for chance but would catch a generator that falls into
  // a short cycle.
  EXPECT_GT(realms.size(), 990);
  EXPECT_EQ(VOPasswordSet::generateRandomString(0), QString());
}

TEST(PasswordSet, ScriptingCommandChecksItsArguments) {
  struct Case {
    QVariant username, passphrase;
    int errorNumber;
  };
  // A value of the wrong type or none gives -1703, and an empty text gives -1702. QString("") is a
  // text with no characters, while QVariant() is no value at all, so the two get different
  // answers.
  const std::vector<Case> cases = {
      {QVariant(5), QStringLiteral("x"), -1703},
      {QStringLiteral("alice"), QVariant(), -1703},
      {QString(""), QStringLiteral("x"), -1702},
      {QStringLiteral("alice"), QString(""), -1702},
      {QStringLiteral("alice"), QStringLiteral("secret"), 0},
  };
  for (const auto& c : cases) {
    VOPasswordSet set;
    auto result = set.secure(c.username, c.passphrase);
    EXPECT_EQ(result.errorNumber, c.errorNumber);
    // A user is added exactly when the command succeeds; a refused one leaves the set without
    // users.
    EXPECT_EQ(set.users().isEmpty(), c.errorNumber != 0);
    if (c.errorNumber == -1702) {
      EXPECT_EQ(result.errorText, "Username and passphrase must be non-zero length.");
    }
  }
}

// ---- Clipboard ----

std::unique_ptr<QMimeData> Item(const QByteArray& data) {
  // The item holds only the option-set data, with none of the text forms that a set's own writer
  // adds, so a reader has nothing else to fall back on.
  auto item = std::make_unique<QMimeData>();
  item->setData(VOOptionSet::kPasteboardType, data);
  return item;
}

// Option-set data as another program might write it.
QByteArray Pasted(const QString& identifier, const std::map<QString, Value>& properties) {
  // Writes the layout the reader expects: the identifier under its own key and each option under a
  // name such as properties.port. Values carry their archive type, so a test can write a port as
  // text or as a real number.
  archive::KeyedArchiver archiver;
  archiver.encodeObject("identifier", Value::Text(identifier));
  for (const auto& [key, value] : properties) archiver.encodeObject("properties." + key, value);
  return archiver.finishEncoding();
}

// The values are chosen to differ from those of a new set, such as port 8080 instead of 50123.
// Otherwise the copies would match even if nothing had been read.
TEST(OptionSetClipboard, CopiedSetsPasteIntoFreshSets) {
  VOLocalPortSet port;
  port.setPort(8080);
  port.setEnabled(true);
  VOPasswordSet password;
  password.setEnabled(true);
  password.setRealm("Our realm");
  password.setUsername("alice", "secret");
  VOReachSet reach;
  reach.setReach(0);

  VOLocalPortSet portCopy;
  VOPasswordSet passwordCopy;
  VOReachSet reachCopy;
  std::vector<std::pair<VOOptionSet*, VOOptionSet*>> pairs = {{&port, &portCopy}, {&password, &passwordCopy}, {&reach, &reachCopy}};
  for (auto [from, to] : pairs) {
    SCOPED_TRACE(from->identifier().toStdString());
    // The caller owns the item that the writer returns, hence the smart pointer around it.
    std::unique_ptr<QMimeData> item(from->pasteboardWriter());
    EXPECT_EQ(VOOptionSet::identifierFromPasteboardItem(item.get()), from->identifier());
    ASSERT_TRUE(to->readFromPasteboardItem(item.get()));
    // Compares all present options at once, so an option lost on the way fails here as well as a
    // changed one.
    EXPECT_EQ(to->associatedValuesForChangedKeyPaths(), from->associatedValuesForChangedKeyPaths());
  }
}

TEST(OptionSetClipboard, RootFolderTravelsAsBookmarkData) {
  QTemporaryDir folder;
  VORootFolderSet from;
  from.setPath(QUrl::fromLocalFile(folder.path()));
  std::unique_ptr<QMimeData> item(from.pasteboardWriter());
  VORootFolderSet to;
  ASSERT_TRUE(to.readFromPasteboardItem(item.get()));
  EXPECT_EQ(to.path(), QUrl::fromLocalFile(folder.path()));
  EXPECT_TRUE(to.enabled()) << "copied here, signed here";

  // A bookmark without this person's signature (another program's item) is taken but off.
  std::unique_ptr<QMimeData> unsigned_(Item(Pasted("rootfolder", {{"enabled", Value::Integer(1)},
                                                                  {"path", Value::Data(QByteArray::fromStdString(bookmark::CreateBookmark(folder.path().toStdString())))}})));
  VORootFolderSet pasted;
  ASSERT_TRUE(pasted.readFromPasteboardItem(unsigned_.get()));
  EXPECT_EQ(pasted.path(), QUrl::fromLocalFile(folder.path()));
  // The item asks for enabled 1, and a new set of this kind is on by default, so the reader has to
  // turn it off actively.
  EXPECT_FALSE(pasted.enabled());

  // A folder that is gone refuses the item and leaves the set as it was.
  std::unique_ptr<QMimeData> gone(Item(Pasted("rootfolder", {{"enabled", Value::Integer(1)},
                                                             {"path", Value::Data(QByteArray::fromStdString(bookmark::CreateBookmark(folder.path().toStdString())))}})));
  // The bookmark in the item was made while the folder still existed. Removing the folder now
  // leaves good data that leads nowhere.
  folder.remove();
  VORootFolderSet untouched;
  // The default folder is read from the set and not written out, so the check holds whatever that
  // default is.
  QUrl before = untouched.path();
  EXPECT_FALSE(untouched.readFromPasteboardItem(gone.get()));
  EXPECT_EQ(untouched.path(), before);
  EXPECT_TRUE(untouched.enabled());
}

TEST(OptionSetClipboard, BadItemsAreRefusedWhole) {
  const QString digest = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    QByteArray data;
  };
  // A port must be an integer from 1 to 65535, so 0 and 65536 lie just outside on either side. The
  // case with enabled 2 has a good port beside it, which shows that one bad option refuses the
  // whole item. The last case is two mebibytes of filler.
  const std::vector<Case> cases = {
      {"another set's data", Pasted("nat", {{"enabled", Value::Integer(1)}, {"port", Value::Integer(8080)}})},
      {"no identifier", Pasted(QString(), {{"port", Value::Integer(8080)}})},
      {"port 0", Pasted("localport", {{"port", Value::Integer(0)}})},
      {"port 65536", Pasted("localport", {{"port", Value::Integer(65536)}})},
      {"negative port", Pasted("localport", {{"port", Value::Integer(-1)}})},
      {"port as text", Pasted("localport", {{"port", Value::Text("8080")}})},
      {"port as a real number", Pasted("localport", {{"port", Value::Real(8080)}})},
      {"enabled 2", Pasted("localport", {{"enabled", Value::Integer(2)}, {"port", Value::Integer(8080)}})},
      {"enabled as text", Pasted("localport", {{"enabled", Value::Text("yes")}})},
      {"not an archive", QByteArray("port=8080")},
      {"too large", QByteArray(2 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VOLocalPortSet set;
    // Counting the signals shows more than the final port does: a set that took a value and then
    // put it back would end at 50123 but would have announced changes.
    int changes = 0;
    QObject::connect(&set, &VOOptionSet::optionChanged, [&] { ++changes; });
    auto item = Item(c.data);
    EXPECT_FALSE(set.readFromPasteboardItem(item.get()));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(set.port(), 50123u);
  }
  // Each case breaks a single rule. The 31 digits are one short of a digest, while the 32 letters
  // g have the right length but are not hexadecimal.
  const std::vector<Case> passwordCases = {
      {"digest of 31 digits", Pasted("password", {{"users", Value::Dictionary({{"alice", Value::Text(digest.left(31))}})}})},
      {"digest that is not hexadecimal", Pasted("password", {{"users", Value::Dictionary({{"alice", Value::Text(QString(32, 'g'))}})}})},
      {"digest that is a number", Pasted("password", {{"users", Value::Dictionary({{"alice", Value::Integer(5)}})}})},
      {"empty user name", Pasted("password", {{"users", Value::Dictionary({{"", Value::Text(digest)}})}})},
      {"users as an array", Pasted("password", {{"users", Value::Array({Value::Text(digest)})}})},
      {"single-user digest too short", Pasted("password", {{"username", Value::Text("bob")}, {"digest", Value::Text("abc")}})},
      {"realm with a line break", Pasted("password", {{"realm", Value::Text("a\r\nb")}})},
  };
  for (const auto& c : passwordCases) {
    SCOPED_TRACE(c.name);
    VOPasswordSet set;
    // Each new set has a random realm, so it is saved here to compare with after the refusal.
    QString realm = set.realm();
    auto item = Item(c.data);
    EXPECT_FALSE(set.readFromPasteboardItem(item.get()));
    EXPECT_TRUE(set.users().isEmpty());
    EXPECT_EQ(set.realm(), realm);
  }
  // The numbers 0 to 2 are the reaches, so 3 is the first one past them. A flag is refused
  // although it could be read as 1.
  const std::vector<Case> reachCases = {
      {"reach 3", Pasted("reach", {{"reach", Value::Integer(3)}})},
      {"reach as a flag", Pasted("reach", {{"reach", Value::Boolean(true)}})},
  };
  for (const auto& c : reachCases) {
    SCOPED_TRACE(c.name);
    VOReachSet set;
    auto item = Item(c.data);
    EXPECT_FALSE(set.readFromPasteboardItem(item.get()));
    // A new set already has reach 1, so for the flag case it is the false result above that shows
    // the refusal, not this value.
    EXPECT_EQ(set.reach(), 1u);
  }
}

TEST(OptionSetClipboard, AGoodPasteOfOtherProgramsIsTaken) {
  // Upper-case digests are taken in lower case; a single user moves into the users.
  VOPasswordSet set;
  auto item = Item(Pasted("password", {{"enabled", Value::Boolean(true)},
                                       {"realm", Value::Text("Shared")},
                                       {"username", Value::Text("bob")},
                                       {"digest", Value::Text("0123456789ABCDEF0123456789ABCDEF")}}));
  ASSERT_TRUE(set.readFromPasteboardItem(item.get()));
  EXPECT_TRUE(set.enabled());
  EXPECT_EQ(set.realm(), "Shared");
  // The item had no users, only a username with its digest. After the paste bob is an ordinary
  // entry among the users, with the digest in small letters.
  EXPECT_EQ(set.users(), QVariantMap({{"bob", "0123456789abcdef0123456789abcdef"}}));
}

TEST(OptionSetClipboard, HiddenSetsAreNeverPasted) {
  VOOstrelSet ostrel;
  ostrel.setDomain("example.invalid");
  std::unique_ptr<QMimeData> item(ostrel.pasteboardWriter());
  // Its data holds only the identifier.
  auto unarchiver = archive::KeyedUnarchiver::Open(item->data(VOOptionSet::kPasteboardType));
  ASSERT_TRUE(unarchiver);
  EXPECT_EQ(unarchiver->keys(), QStringList({"identifier"}));
  // The identifier is in the data, as checked just above, yet the lookup gives none for a hidden
  // kind, so a caller cannot pick a set to paste into.
  EXPECT_EQ(VOOptionSet::identifierFromPasteboardItem(item.get()), QString());
  VOOstrelSet other;
  EXPECT_FALSE(other.readFromPasteboardItem(item.get()));
  // An item built by hand that does carry a domain is refused as well, so the protection is in the
  // reader and not only in what the writer leaves out. The temporary item lives until the end of
  // the statement, long enough for the call.
  EXPECT_FALSE(other.readFromPasteboardItem(Item(Pasted("ostrel", {{"domain", Value::Text("evil.invalid")}})).get()));
  EXPECT_EQ(other.domain(), "");
}

// Fills both places that can hold a digest, the users and the single-user option, and then looks
// for all three digests in the plain and the tabular text.
TEST(OptionSetClipboard, TextFormsNeverCarryDigests) {
  VOPasswordSet set;
  set.setEnabled(true);
  set.setUsername("alice", "secret");
  set.setUsername("bob", "other");
  set.setUsername(QStringLiteral("carol"));
  set.setDigest(VOPasswordSet::md5HexDigest("carol:x:y"));
  std::unique_ptr<QMimeData> item(set.pasteboardWriter());
  QString plain = item->text();
  QString tabular = QString::fromUtf8(item->data(VOOptionSet::kPasteboardTypeTabularText));
  for (const QString& digest : {set.users().value("alice").toString(), set.users().value("bob").toString(), set.digest()}) {
    EXPECT_FALSE(plain.contains(digest));
    EXPECT_FALSE(tabular.contains(digest));
  }
  // The plain text opens with the title and the identifier in brackets, so it can be recognized
  // without the option-set data.
  EXPECT_TRUE(plain.startsWith(set.localisedTitle() + " (password): ")) << plain.toStdString();
  EXPECT_TRUE(plain.contains("alice, bob"));
  // Split into lines so that the whole line has to match: the key, a tab and the names alone. A
  // digest after a name would make the line differ.
  EXPECT_TRUE(tabular.split('\n').contains("users\talice, bob")) << tabular.toStdString();
  EXPECT_TRUE(tabular.split('\n').contains("realm\t" + set.realm()));
  // The option-set data itself keeps the digests, so a paste restores them.
  VOPasswordSet copy;
  ASSERT_TRUE(copy.readFromPasteboardItem(item.get()));
  EXPECT_EQ(copy.users(), set.users());
}

// ---- Folders in use ----

TEST(SecureResources, CountsHoldersPerFolder) {
  QTemporaryDir folder;
  QUrl url = QUrl::fromLocalFile(folder.path());
  // Another spelling of the same folder. It must raise the same count, or a later removal under
  // the first spelling would leave a holder behind.
  QUrl sameFolder = QUrl::fromLocalFile(folder.path() + "/./");
  auto& resources = VOSecureResourcesController::sharedResources();
  struct Step {
    std::function<void()> act;
    int count;
  };
  // Two holders under two spellings are both let go under one. The last step removes once more
  // than was added, and the count stays at 0 and does not go below.
  const std::vector<Step> steps = {
      {[&] { EXPECT_TRUE(resources.addURL(url)); }, 1},
      {[&] { EXPECT_TRUE(resources.addURL(sameFolder)); }, 2},
      {[&] { resources.removeURL(url); }, 1},
      {[&] { resources.removeURL(url); }, 0},
      {[&] { resources.removeURL(url); }, 0},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].act();
    EXPECT_EQ(resources.count(url), steps[i].count) << "step " << i;
  }
  QUrl missing = QUrl::fromLocalFile(folder.path() + "/missing");
  // A folder that does not exist is refused and gets no count, so its caller has nothing to let go
  // of; doing so anyway is harmless, as the lines below check.
  EXPECT_FALSE(resources.addURL(missing));
  EXPECT_EQ(resources.count(missing), 0);
  resources.removeURL(missing);
  EXPECT_EQ(resources.count(missing), 0);
}

TEST(SecureResources, RootFolderMovesItsCountWithThePath) {
  QTemporaryDir first, second;
  QUrl a = QUrl::fromLocalFile(first.path()), b = QUrl::fromLocalFile(second.path());
  auto& resources = VOSecureResourcesController::sharedResources();
  {
    // The inner block ends the set's life before the last check, which reads what its destructor
    // did to the count.
    VORootFolderSet set;
    EXPECT_EQ(resources.count(set.path()), 0) << "the default folder is not counted";
    struct Step {
      std::function<void()> act;
      int countA, countB;
    };
    // Choosing the second folder lets go of the first, and setting the same path again does not
    // count it twice. An empty path holds nothing. The last step leaves the set holding the first
    // folder on purpose, so that its destruction has a count to bring down from 1 to 0.
    const std::vector<Step> steps = {
        {[&] { set.chooseFolder(a); }, 1, 0},
        {[&] { set.chooseFolder(b); }, 0, 1},
        {[&] { set.setPath(b); }, 0, 1},
        {[&] { set.setPath(QUrl()); }, 0, 0},
        {[&] { set.setPath(a); }, 1, 0},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
      steps[i].act();
      EXPECT_EQ(resources.count(a), steps[i].countA) << "step " << i;
      EXPECT_EQ(resources.count(b), steps[i].countB) << "step " << i;
    }
  }
  EXPECT_EQ(resources.count(a), 0) << "a set that goes lets go of its folder";
}

}  // namespace
