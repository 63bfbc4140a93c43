/*
 * Drives UserDefaults against a JSON file in a temporary folder and checks both what its getters
 * return and what reaches the disk. A lookup takes the stored value first and falls back to the
 * registered default, then to zero, false or empty. The fixture reads and writes the file
 * directly, so a test can prepare content before the object opens it and inspect the result
 * without going through the class under test.
 */
#include "foundation/user_defaults.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using foundation::UserDefaults;

class UserDefaultsTest : public testing::Test {
 protected:
  // The subfolder does not exist at first. Storing a value has to create it, unless writeFile has
  // done so.
  QString path() const { return folder_.filePath(QStringLiteral("Ostrel/Ostrel.json")); }
  // Reads the file anew on each call. A missing file and one that is not a JSON object both give
  // an empty object.
  QJsonObject written() const {
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
  }
  void writeFile(const QByteArray& bytes) {
    // QFile creates no folders, so this has to come before the open. A failed ASSERT returns from
    // this helper only, and the test that called it goes on.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  QTemporaryDir folder_;
};

TEST_F(UserDefaultsTest, RegisteredDefaultsAreReadButNeverWritten) {
  UserDefaults defaults(path());
  defaults.registerDefaults({{"logMaximum", 100}, {"dashboardAutoUpdate", true}});
  EXPECT_EQ(defaults.integerForKey("logMaximum"), 100);
  EXPECT_TRUE(defaults.boolForKey("dashboardAutoUpdate"));
  EXPECT_FALSE(defaults.hasStoredValue("logMaximum"));
  EXPECT_TRUE(defaults.synchronize());
  EXPECT_FALSE(QFile::exists(path())) << "registering writes nothing";

  // Nothing synchronizes between this call and the read below, so the value must be in the file by
  // the time setObject returns.
  defaults.setObject("dashboardUpdateInterval", 5);
  EXPECT_EQ(written().keys(), QStringList{"dashboardUpdateInterval"}) << "only stored values reach the file";
}

// What each typed getter gives for a stored value, with the registered default `fallback`.
TEST_F(UserDefaultsTest, TypedGettersTreatAStoredValueOfTheWrongTypeAsAbsent) {
  writeFile(R"({"flag": true, "flagText": "yes", "count": 42, "countDouble": 100.0, "fraction": 2.5,
               "countFlag": true, "countText": "7", "name": "site", "nameNumber": 3,
               "list": ["a", "b"], "mixedList": ["a", 1], "map": {"k": 1}})");
  UserDefaults defaults(path());
  // These defaults have types the getters accept, so a row shows whether the stored value or the
  // default was used. Keys left out here, such as "count", show the plain fallback instead: false
  // for the flag and an empty string for the text.
  defaults.registerDefaults({{"flagText", true},
                             {"countText", 9},
                             {"countFlag", 11},
                             {"nameNumber", "fallback"},
                             {"mixedList", QStringList{"x"}},
                             {"fraction", 1}});
  struct Row {
    const char* key;
    bool flag;
    qint64 integer;
    double number;
    const char* text;
  };
  // Each getter decides for itself. For "fraction" the stored 2.5 serves as the double, while the
  // integer getter passes over it and takes the registered 1. For "nameNumber" the stored 3 serves
  // both number getters, and only the string getter gives "fallback".
  const Row rows[] = {
      // key           bool   integer  double  string
      {"flag", true, 0, 0, ""},
      {"flagText", true, 0, 0, "yes"},  // a text is no flag: the default's true
      {"count", false, 42, 42, ""},
      {"countDouble", false, 100, 100, ""},  // a whole double is an integer
      {"fraction", false, 1, 2.5, ""},        // not whole: the default's 1
      {"countFlag", true, 11, 11, ""},        // a flag is no number: the default's 11
      {"countText", false, 9, 9, "7"},        // a text is no number
      {"name", false, 0, 0, "site"},
      {"nameNumber", false, 3, 3, "fallback"},
      {"absent", false, 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(defaults.boolForKey(row.key), row.flag);
    EXPECT_EQ(defaults.integerForKey(row.key), row.integer);
    EXPECT_DOUBLE_EQ(defaults.doubleForKey(row.key), row.number);
    EXPECT_EQ(defaults.stringForKey(row.key), QString::fromUtf8(row.text));
  }
  EXPECT_EQ(defaults.stringListForKey("list"), (QStringList{"a", "b"}));
  EXPECT_EQ(defaults.stringListForKey("mixedList"), QStringList{"x"}) << "a list with a number is no text list";
  EXPECT_EQ(defaults.dictionaryForKey("map").value("k").toInt(), 1);
  // A list is no dictionary and no default is registered for this key, so the result is empty.
  EXPECT_TRUE(defaults.dictionaryForKey("list").isEmpty());
}

TEST_F(UserDefaultsTest, StoredValuesWinSurviveAReopenAndKeepTheirTypes) {
  {
    // The inner scope destroys this object before the second one opens the same file, so what is
    // read later can only have come from disk.
    UserDefaults defaults(path());
    defaults.registerDefaults({{"logMaximum", 100}});
    defaults.setObject("logMaximum", 50);
    defaults.setObject("dashboardAutoUpdate", false);
    defaults.setObject("columns", QStringList{"date", "path"});
    EXPECT_EQ(defaults.integerForKey("logMaximum"), 50);
  }
  UserDefaults reopened(path());
  // Registered defaults are not saved, so each new object has to be given them again.
  reopened.registerDefaults({{"logMaximum", 100}, {"dashboardAutoUpdate", true}});
  EXPECT_EQ(reopened.integerForKey("logMaximum"), 50);
  // The false must come back as a boolean. As a number or a text it would count as absent, and the
  // registered true would win.
  EXPECT_EQ(reopened.objectForKey("dashboardAutoUpdate").typeId(), QMetaType::Bool);
  EXPECT_FALSE(reopened.boolForKey("dashboardAutoUpdate")) << "a stored false beats a registered true";
  EXPECT_EQ(reopened.stringListForKey("columns"), (QStringList{"date", "path"}));

  reopened.removeObject("logMaximum");
  EXPECT_EQ(reopened.integerForKey("logMaximum"), 100) << "removing brings the registered default back";
  EXPECT_FALSE(written().contains("logMaximum"));
}

TEST_F(UserDefaultsTest, EachKeyAnnouncesItsOwnChangesWithOldAndNewValues) {
  UserDefaults defaults(path());
  QList<std::pair<QVariant, QVariant>> seen;
  int others = 0;
  // No event loop runs in this test, so the observers must be called before the changing call
  // returns.
  defaults.observe("logMaximum", &defaults, [&](const QVariant& old, const QVariant& now) { seen.append({old, now}); });
  defaults.observe("other", &defaults, [&](const QVariant&, const QVariant&) { ++others; });

  defaults.registerDefaults({{"logMaximum", 100}});
  defaults.setObject("logMaximum", 50);
  defaults.setObject("logMaximum", 50);  // no change
  defaults.registerDefaults({{"logMaximum", 200}});  // hidden by the stored value
  defaults.removeObject("logMaximum");
  defaults.removeObject("logMaximum");  // nothing stored any more

  // Observers see the effective value, stored or registered. Registering goes from nothing to 100,
  // and storing 50 goes from 100 to 50. Raising the default to 200 is silent while 50 hides it, so
  // removing the 50 uncovers 200, not 100.
  const QList<std::pair<QVariant, QVariant>> expected = {
      {QVariant(), QVariant(100)}, {QVariant(100), QVariant(50)}, {QVariant(50), QVariant(200)}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(others, 0);
}

TEST_F(UserDefaultsTest, AnUnreadableFileIsLeftAsItIs) {
  const QByteArray broken = "{ not json";
  writeFile(broken);
  UserDefaults defaults(path());
  defaults.registerDefaults({{"logMaximum", 100}});
  EXPECT_EQ(defaults.integerForKey("logMaximum"), 100);
  defaults.setObject("logMaximum", 5);
  EXPECT_EQ(defaults.integerForKey("logMaximum"), 5) << "changes hold for this run";
  // The value set above lives in memory only, and the false result tells the caller that it was
  // not saved.
  EXPECT_FALSE(defaults.synchronize());
  QFile file(path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), broken) << "a file that could not be read is never overwritten";
}

}  // namespace
