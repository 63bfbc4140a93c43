/*
 * Saves document models, reads them back and checks what a stored document may change in the model
 * that opens it. Data goes from a model through VODocumentFile to bytes or a file, and then either
 * into a second model or to a Python script that reads it independently; other scripts write the
 * files a model would not write itself. The tests share a temporary folder and a personal signing
 * key chosen through the environment, so the key in force when a document is saved or read decides
 * whether its folder opens without a question.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <functional>
#include <memory>

#include "VODocumentFile.hpp"
#include "VODocumentModel.hpp"
#include "VOLogEntry.hpp"
#include "../test_paths.hpp"
#include "archive/keyed_archiver.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

namespace {

// Gives the full path of a helper script, so the tests do not depend on the directory they are
// started from.
QString Script(const char* name) { return QString::fromUtf8(test_paths::kTestScripts) + "/" + name; }

// Runs a script to its end and returns what it printed. A timeout of 30 seconds or a non-zero exit
// is recorded as a failure but does not stop the test, so callers must cope with empty or partial
// output. The arguments go as a list without a shell, so spaces and quotes in them need no
// escaping.
QByteArray RunPython(const QString& script, const QStringList& arguments) {
  QProcess process;
  process.start("python3", QStringList{script} + arguments);
  EXPECT_TRUE(process.waitForFinished(30000));
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  return process.readAllStandardOutput();
}

// Keeps the order of the sets, so a comparison with a list also checks the order in which the
// options are shown.
QStringList Identifiers(const QList<VOOptionSet*>& sets) {
  QStringList identifiers;
  for (auto* set : sets) identifiers.append(set->identifier());
  return identifiers;
}

class DocumentFile : public ::testing::Test {
 protected:
  // Each test signs folders under a key of its own, never under the account's.
  DocumentFile() { usePersonalKeyOf("me"); }
  // Points the configuration directory at one folder for each name, and the signing key follows
  // it. The environment belongs to the whole process and the last call holds, so a test that saves
  // as someone else has to switch back before it reads.
  void usePersonalKeyOf(const QString& person) {
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configurations_.filePath(person)));
  }

  // The name is joined to the folder without a check that it exists, so it also serves for files
  // still to be made or meant to be absent.
  QString path(const QString& name) const { return folder_.filePath(name); }

  // The saved files of `models`, as an independent reader sees them (one run of the reader:
  // starting Python is the slow part).
  QList<QJsonObject> SaveAndReadBack(const std::vector<const VODocumentModel*>& models) {
    // The position in this list numbers the files, so the first model is always in site-0.ostrel,
    // which a caller may then examine on disk.
    QStringList files;
    for (const auto* model : models) {
      foundation::Error error;
      QByteArray data = VODocumentFile::dataOfType(*model, "site", &error);
      EXPECT_FALSE(error);
      files.append(path(QStringLiteral("site-%1.ostrel").arg(files.size())));
      EXPECT_TRUE(model->writeToFile(files.last(), "site", &error)) << error.text().toStdString();
    }
    QList<QJsonObject> saved;
    // The script prints one JSON object on a line for each file, in the order of its arguments.
    // The output ends in a newline, so the split gives an empty last piece, which is skipped.
    for (const QByteArray& line : RunPython(Script("read_document.py"), files).split('\n')) {
      if (!line.isEmpty()) saved.append(QJsonDocument::fromJson(line).object());
    }
    // A wrong count is reported here without ending the test, so callers guard their indexes
    // against a short list.
    EXPECT_EQ(saved.size(), models.size());
    return saved;
  }

  QTemporaryDir folder_;
  QTemporaryDir configurations_;
};

TEST_F(DocumentFile, NewDocumentHoldsExactlyItsKeys) {
  VODocumentModel model;
  // value(0) gives an empty object when the reader failed, where indexing an empty list would
  // crash the test.
  QJsonObject saved = SaveAndReadBack({&model}).value(0);
  QStringList keys = saved.keys();
  // QJsonObject returns its keys sorted, so the expected list is alphabetical. An additional key
  // fails the comparison just as a missing one does.
  EXPECT_EQ(keys, QStringList({"folderSettingsSignature", "localPortSet.enabled", "localPortSet.port", "natSet.enabled", "natSet.port", "optionSets",
                               "passwordSet.digest", "passwordSet.enabled", "passwordSet.realm", "passwordSet.username",
                               "passwordSet.users", "reachSet.enabled", "reachSet.reach", "rootFolderSet.enabled",
                               "rootFolderSet.path", "version"}));
  // Only the active sets are listed here, although the values of the port, router and password
  // sets are stored too, as the keys above show.
  EXPECT_EQ(saved["optionSets"].toObject()["members"].toArray(), QJsonArray({"reach", "rootfolder"}));
  EXPECT_EQ(saved["localPortSet.port"].toInt(), 50123);
  EXPECT_EQ(saved["rootFolderSet.enabled"].toInt(), 1);
  EXPECT_TRUE(saved["passwordSet.username"].isNull());
  EXPECT_TRUE(saved["passwordSet.realm"].toString().startsWith("Vesk Ostrel ("));
  EXPECT_GT(saved["rootFolderSet.path"].toObject()["data"].toInt(), 0) << "the default site, as bookmark data";

  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path("site-0.ostrel")).constData(), &info), 0);
  // The mask removes the file type and keeps the permission bits with setuid, setgid and sticky.
  // 0600 means that only the owner can read or write, which matters because the file holds
  // password digests.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A new document leaves these keys out. Each case changes one setting and expects its key alone to
// appear, with the others still absent.
TEST_F(DocumentFile, SettingsAreWrittenOnlyWhenTheyDiffer) {
  struct Case {
    const char* name;
    std::function<void(VODocumentModel&)> change;
    const char* key;
    QJsonValue stored;
  };
  // The columns are set as status, host and expected as host, status: the set is written in sorted
  // order.
  const std::vector<Case> cases = {
      {"log maximum", [](VODocumentModel& m) { m.setLogMaximum(50); }, "logMaximum", 50},
      {"dashboard", [](VODocumentModel& m) { m.setDashboardAutoUpdate(false); }, "dashboardAutoUpdate", false},
      {"columns", [](VODocumentModel& m) { m.setLogVisibleFields({"status", "host"}); }, "logVisibleFields",
       QJsonObject({{"class", "NSSet"}, {"members", QJsonArray({"host", "status"})}})},
  };
  std::vector<std::unique_ptr<VODocumentModel>> models;
  std::vector<const VODocumentModel*> pointers;
  for (const auto& c : cases) {
    // The models live on the heap because their addresses are collected in the second vector and
    // must stay valid while the first one grows.
    models.push_back(std::make_unique<VODocumentModel>());
    c.change(*models.back());
    pointers.push_back(models.back().get());
  }
  QList<QJsonObject> saved = SaveAndReadBack(pointers);
  // The second bound keeps a failed read, already reported by the helper, from indexing past the
  // end.
  for (size_t i = 0; i < cases.size() && i < size_t(saved.size()); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saved[i][c.key], c.stored);
    // For the log maximum case, for instance, this requires that the dashboard, column and
    // compatible version keys are all missing. The last of these is expected in no case.
    for (const char* other : {"logMaximum", "dashboardAutoUpdate", "logVisibleFields", "compatibleVersion"}) {
      if (QLatin1String(other) != QLatin1String(c.key)) {
        EXPECT_FALSE(saved[i].contains(other)) << other;
      }
    }
  }
}

TEST_F(DocumentFile, SavingTwiceGivesTheSameBytes) {
  VODocumentModel model;
  model.passwordSet()->setUsername("alice", "secret");
  model.passwordSet()->setUsername("bob", "other");
  model.setLogVisibleFields({"status", "host", "path", "proto"});
  // The columns are held in a QSet, which has no fixed order. Without sorting on the way out, an
  // unchanged document could give different bytes at each save.
  EXPECT_EQ(VODocumentFile::dataOfType(model, {}), VODocumentFile::dataOfType(model, {}));
}

// Each value set here differs from a new document's, so one that is dropped on the way cannot pass
// by falling back to its default.
TEST_F(DocumentFile, SaveThenReadGivesEveryValueBack) {
  // The folder has to exist while the model is saved, because the document stores it as a bookmark
  // and signs it.
  QDir(folder_.path()).mkdir("site");
  VODocumentModel model;
  model.rootFolderSet()->setPath(QUrl::fromLocalFile(path("site")));
  model.reachSet()->setReach(2);
  model.localPortSet()->setPort(8080);
  model.localPortSet()->setEnabled(true);
  model.natSet()->setPort(443);
  model.passwordSet()->setRealm("Our site");
  model.passwordSet()->setUsername("alice", "secret");
  model.passwordSet()->setEnabled(true);
  // Set only to show that it does not come back: the loop below expects an empty domain in the
  // model that is read.
  model.ostrelSet()->setDomain("host.example.invalid");
  model.setLogMaximum(42);
  model.setLogVisibleFields({"status", "userAgent"});
  model.setDashboardAutoUpdate(false);
  // The router set was given a port but not switched on here; naming it as required puts it on the
  // list.
  model.evaluateActiveOptionsWithRequired({"nat"});

  foundation::Error error, setError;
  QByteArray data = VODocumentFile::dataOfType(model, {});
  VODocumentModel read;
  // A refused file is reported in the first error, a single option that could not be taken in the
  // second. The file can open while the second is set, so both are checked.
  ASSERT_TRUE(VODocumentFile::readFromData(read, data, {}, {}, &error, &setError)) << error.text().toStdString();
  EXPECT_FALSE(setError);
  for (const auto& [key, set] : model.optionsMap()) {
    SCOPED_TRACE(key.toStdString());
    // The map is walked as key and set pairs, so the counterpart is found by comparing keys.
    VOOptionSet* other = nullptr;
    for (const auto& [otherKey, otherSet] : read.optionsMap()) {
      if (otherKey == key) other = otherSet;
    }
    // A hidden set is left out of the comparison of values, since its domain differs on purpose.
    // It still has to be on after reading.
    if (set->hidden()) {
      // The host name is never stored.
      EXPECT_EQ(other->value("domain").toString(), QString(""));
      EXPECT_TRUE(other->enabled());
      continue;
    }
    EXPECT_EQ(other->associatedValuesForChangedKeyPaths(), set->associatedValuesForChangedKeyPaths());
  }
  EXPECT_EQ(Identifiers(read.activeOptions()), Identifiers(model.activeOptions()));
  // The literal list is needed beside the comparison of the two models, which would also pass if
  // both were wrong in the same way.
  EXPECT_EQ(Identifiers(read.activeOptions()), QStringList({"rootfolder", "reach", "password", "localport", "nat"}));
  EXPECT_EQ(read.logMaximum(), 42);
  EXPECT_EQ(read.logVisibleFields(), QSet<QString>({"status", "userAgent"}));
  EXPECT_FALSE(read.dashboardAutoUpdate());
  EXPECT_TRUE(read.rootFolderSet()->enabled()) << "a folder this person chose is published without a question";
  EXPECT_FALSE(read.rootFolderSet()->awaitingConfirmation());
}

// The question depends on who signed the folder and on whether the file has it on. A signature by
// this person opens it, another's asks, and a folder stored as off stays off without a question.
TEST_F(DocumentFile, OnlyAFolderSignedByThisPersonOpensOnWithoutAQuestion) {
  QDir(folder_.path()).mkdir("site");
  const QUrl site = QUrl::fromLocalFile(path("site"));
  // Builds a new model at each call and signs with the key in force at that moment, so the switch
  // of person must come before the call.
  auto saved = [&] {
    VODocumentModel model;
    model.rootFolderSet()->setPath(site);
    return VODocumentFile::dataOfType(model, {});
  };
  // A googletest ASSERT returns from the function around it without a value, so this lambda
  // returns nothing and fills a model passed by reference.
  auto read = [](const QByteArray& data, VODocumentModel& model) {
    foundation::Error error, setError;
    ASSERT_TRUE(VODocumentFile::readFromData(model, data, {}, {}, &error, &setError)) << error.text().toStdString();
    EXPECT_FALSE(setError);
  };

  // Saved under another person's key.
  usePersonalKeyOf("someone-else");
  const QByteArray theirs = saved();
  // Without switching back, the file would be read under the key that signed it and would open
  // without a question.
  usePersonalKeyOf("me");
  VODocumentModel model;
  read(theirs, model);
  EXPECT_EQ(model.rootFolderSet()->path().toLocalFile(), path("site")) << "the folder is shown";
  EXPECT_FALSE(model.rootFolderSet()->enabled());
  EXPECT_TRUE(model.rootFolderSet()->awaitingConfirmation());

  // Declined: it stays off, and the same file asks again next time.
  model.rootFolderSet()->confirmPath(false);
  EXPECT_FALSE(model.rootFolderSet()->enabled());
  EXPECT_FALSE(model.rootFolderSet()->awaitingConfirmation());

  // Agreed: on, and saving signs it, so it opens on without a question from then on.
  VODocumentModel agreed;
  // The same bytes are read into a new model, because the answer given above belongs to the model
  // that received it.
  read(theirs, agreed);
  agreed.rootFolderSet()->confirmPath(true);
  EXPECT_TRUE(agreed.rootFolderSet()->enabled());
  VODocumentModel again;
  // Saving under this person's key replaces the foreign signature, which is why the next reading
  // asks nothing.
  read(VODocumentFile::dataOfType(agreed, {}), again);
  EXPECT_TRUE(again.rootFolderSet()->enabled());
  EXPECT_FALSE(again.rootFolderSet()->awaitingConfirmation());

  // A folder the file keeps off is shown off, and nothing is asked.
  VODocumentModel off;
  off.rootFolderSet()->setPath(site);
  off.rootFolderSet()->setEnabled(false);
  usePersonalKeyOf("someone-else");
  // The folder is off when it is signed, so reading finds nothing to publish and has no reason to
  // ask, though the key is foreign.
  const QByteArray theirsOff = VODocumentFile::dataOfType(off, {});
  usePersonalKeyOf("me");
  VODocumentModel keptOff;
  read(theirsOff, keptOff);
  EXPECT_FALSE(keptOff.rootFolderSet()->enabled());
  EXPECT_FALSE(keptOff.rootFolderSet()->awaitingConfirmation());

  // Turning the folder on by hand is an answer too.
  VODocumentModel turnedOn;
  read(theirs, turnedOn);
  // Switching the set on directly has to end the waiting as confirmPath does, or the question
  // would stay open for a folder already published.
  turnedOn.rootFolderSet()->setEnabled(true);
  EXPECT_FALSE(turnedOn.rootFolderSet()->awaitingConfirmation());
}

// The signature covers which folder was chosen as well as its path. When something else is found
// at that path, the set keeps the remembered path, names the present folder in replacedBy and
// stays off until the person answers.
TEST_F(DocumentFile, AFolderReplacedAtItsPathIsAskedAboutShowingBothFolders) {
  QDir root(folder_.path());
  ASSERT_TRUE(root.mkpath("site") && root.mkpath("elsewhere") && root.mkpath("moved"));
  const QString site = path("site");
  auto read = [](const QByteArray& data, VODocumentModel& model) {
    foundation::Error error, setError;
    ASSERT_TRUE(VODocumentFile::readFromData(model, data, {}, {}, &error, &setError)) << error.text().toStdString();
    EXPECT_FALSE(setError);
  };

  // The person's own link to the folder is no replacement: the file names the real folder.
  ASSERT_TRUE(QFile::link(site, path("my-link")));
  VODocumentModel viaLink;
  viaLink.rootFolderSet()->setPath(QUrl::fromLocalFile(path("my-link")));
  VODocumentModel linkRead;
  read(VODocumentFile::dataOfType(viaLink, {}), linkRead);
  EXPECT_TRUE(linkRead.rootFolderSet()->enabled());
  EXPECT_FALSE(linkRead.rootFolderSet()->awaitingConfirmation());
  // The link is resolved when the document is saved, so the path read back is the folder's own and
  // not the one the person picked.
  EXPECT_EQ(linkRead.rootFolderSet()->path().toLocalFile(), site);

  VODocumentModel mine;
  mine.rootFolderSet()->setPath(QUrl::fromLocalFile(site));
  // Saved once, before any replacement, and read again in each case. The end of the loop must
  // therefore restore the very folder this was made from.
  const QByteArray saved = VODocumentFile::dataOfType(mine, {});
  // Each case swaps what is at the path and names the folder that should be found there. In the
  // first case that is the same path again, since a new directory took the old one's name.
  const struct {
    const char* name;
    std::function<bool()> replace;
    QString present;
  } cases[] = {
      {"another folder", [&] { return root.rename("site", "site.old") && root.mkdir("site"); }, site},
      {"a link to another folder", [&] { return root.rename("site", "site.old") && QFile::link(path("elsewhere"), site); },
       path("elsewhere")},
      // The very folder, but reached through a link that whoever can write its parent put
      // there and can point elsewhere at any time.
      {"a link to the same folder",
       [&] { return root.rename("site", "moved/site") && QFile::link(path("moved/site"), site); }, path("moved/site")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The replacement is made while no model has the document open, so it can only be noticed by
    // the reading that follows.
    ASSERT_TRUE(c.replace());
    VODocumentModel model;
    read(saved, model);
    VORootFolderSet* set = model.rootFolderSet();
    EXPECT_FALSE(set->enabled());
    EXPECT_TRUE(set->awaitingConfirmation());
    EXPECT_EQ(set->path().toLocalFile(), site) << "the remembered folder";
    EXPECT_EQ(set->replacedBy(), c.present) << "the folder there now";

    // Saved without an answer, the file still names the folder that was there (and keeps it off).
    VODocumentModel unanswered;
    // The first model had the folder off while it waited, and it is stored that way. The second
    // reading therefore asks nothing but still reports the replacement.
    read(VODocumentFile::dataOfType(model, {}), unanswered);
    EXPECT_FALSE(unanswered.rootFolderSet()->enabled());
    EXPECT_FALSE(unanswered.rootFolderSet()->awaitingConfirmation());
    EXPECT_EQ(unanswered.rootFolderSet()->replacedBy(), c.present);

    // Published by the person: from then on the file names the folder there now.
    set->confirmPath(true);
    EXPECT_TRUE(set->replacedBy().isEmpty());
    VODocumentModel published;
    read(VODocumentFile::dataOfType(model, {}), published);
    EXPECT_TRUE(published.rootFolderSet()->enabled());
    EXPECT_FALSE(published.rootFolderSet()->awaitingConfirmation());
    // For a link the path becomes its target: after the second case the document names elsewhere
    // and no longer site.
    EXPECT_EQ(published.rootFolderSet()->path().toLocalFile(), c.present);

    // Back to the folder as it was, for the next case.
    ASSERT_TRUE(QFileInfo(site).isSymLink() ? QFile::remove(site) : root.rmdir("site"));
    // The first two cases put the original in site.old, the third in moved/site, so the presence
    // of site.old tells where it is. Renaming brings back the same directory; a new one of that
    // name would count as a replacement in the next case.
    ASSERT_TRUE(root.rename(QFileInfo::exists(path("site.old")) ? "site.old" : "moved/site", "site"));
  }
}

// The signature of the folder also covers the settings that decide who can reach it. A document
// that keeps the signed folder but changes its reach, router port or passwords shows the folder,
// keeps it off and asks.
TEST_F(DocumentFile, ASignedFolderLiftedIntoLooserSettingsAsksFirst) {
  QDir(folder_.path()).mkdir("site");
  const QString site = path("site");
  // Saved by this person: this computer only, with a password.
  VODocumentModel mine;
  mine.rootFolderSet()->setPath(QUrl::fromLocalFile(site));
  mine.reachSet()->setReach(0);
  mine.passwordSet()->setRealm("Our site");
  mine.passwordSet()->setUsername("alice", "secret");
  mine.passwordSet()->setEnabled(true);
  // Brings the list of active options up to date after the changes, so the password set is listed
  // in the saved document.
  mine.evaluateActiveOptionsWithRequired();
  const QString saved = path("mine.ostrel");
  foundation::Error error;
  ASSERT_TRUE(mine.writeToFile(saved, "site", &error)) << error.text().toStdString();
  // The stored digest is put into the case with another user, so alice stays exactly as saved and
  // the added user is the only difference.
  const QString alice = mine.passwordSet()->users().value("alice").toString();

  // Each change is a key, an equals sign and a JSON value, handed to the script. The flag tells
  // whether the folder should still open without a question.
  const struct {
    const char* name;
    QStringList changes;
    bool publishes;
  } cases[] = {
      {"as saved", {}, true},
      // Where the site answers is not what it is exposed to.
      {"another local port", {"localPortSet.enabled=1", "localPortSet.port=8080"}, true},
      {"the internet", {"reachSet.reach=2"}, false},
      {"reach off, so the local network", {"reachSet.enabled=0"}, false},
      {"a router port", {"natSet.enabled=1", "natSet.port=8080"}, false},
      {"passwords off", {"passwordSet.enabled=0"}, false},
      {"another user", {QStringLiteral(R"(passwordSet.users={"alice":"%1","eve":"0123456789abcdef0123456789abcdef"})").arg(alice)}, false},
      {"another realm", {R"(passwordSet.realm="Their site")"}, false},
      {"no settings signature", {"folderSettingsSignature=null"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString crafted = path("crafted.ostrel");
    // Each case starts from the same saved document and overwrites the previous result, so changes
    // do not add up. The first case passes none, which shows that rewriting the file does not by
    // itself invalidate the signature.
    RunPython(Script("lift_signature.py"), QStringList{saved, crafted} + c.changes);
    VODocumentModel model;
    ASSERT_TRUE(model.readFromFile(crafted, "site", &error)) << error.text().toStdString();
    EXPECT_EQ(model.rootFolderSet()->path().toLocalFile(), site);
    EXPECT_EQ(model.rootFolderSet()->enabled(), c.publishes);
    // The folder is either on or waiting, never both and never neither: a refused signature must
    // lead to a question and not to a folder that is silently off.
    EXPECT_EQ(model.rootFolderSet()->awaitingConfirmation(), !c.publishes);
    EXPECT_TRUE(model.rootFolderSet()->replacedBy().isEmpty()) << "the folder itself is the one saved";
  }
}

// A path is examined before its contents are read, so a device, a pipe, a directory, an oversized
// file and a missing one are each refused with a reason and without starting a read activity.
TEST_F(DocumentFile, WhatIsNoDocumentFileIsRefusedBeforeItIsRead) {
  // Larger than a document may be, but sparse: it costs no disk.
  const QString sparse = path("huge.ostrel");
  {
    QFile file(sparse);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Shifting by 20 multiplies by 1,048,576, so the file is 300 MiB, or 314,572,800 bytes, long.
    // Nothing is written to it; it has a length only.
    ASSERT_TRUE(file.resize(qint64(300) << 20));
  }
  const QString fifo = path("fifo.ostrel");
  // No process opens the other end of this pipe, so an ordinary blocking open for reading would
  // hang the test.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  // An empty reason means that the wording is not fixed by the test; the loop then only requires
  // that some reason is given.
  struct Case {
    QString path;
    QString reason;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", foundation::LocalizedString("document.error.open.notfile")},
      {fifo, foundation::LocalizedString("document.error.open.notfile")},
      {folder_.path(), foundation::LocalizedString("document.error.open.notfile")},
      {sparse, QString()},
      {path("absent.ostrel"), QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    VODocumentModel model;
    foundation::Error error;
    // A FIFO without a writer would block a plain open; /dev/zero never ends.
    EXPECT_FALSE(model.readFromFile(c.path, {}, &error));
    // The message names the last part of the path in place of the %@ mark, so /dev/zero is
    // reported as zero.
    EXPECT_EQ(error.localizedDescription(),
              foundation::LocalizedString("document.error.open").replace("%@", QFileInfo(c.path).fileName()));
    if (!c.reason.isEmpty()) {
      EXPECT_EQ(error.localizedFailureReason(), c.reason);
    }
    EXPECT_FALSE(error.localizedFailureReason().isEmpty());
    EXPECT_TRUE(model.activityController()->activities().isEmpty()) << "no read was begun";
  }
  // A document at the cap is still read.
  VODocumentModel source;
  source.localPortSet()->setPort(8080);
  const QString small = path("small.ostrel");
  foundation::Error error;
  ASSERT_TRUE(source.writeToFile(small, {}, &error));
  VODocumentModel model;
  // An ordinary small document goes through the same path checks, which shows that they do not
  // refuse regular files.
  EXPECT_TRUE(model.readFromFile(small, {}, &error)) << error.text().toStdString();
  EXPECT_EQ(model.localPortSet()->port(), 8080u);
}

// Only one activity can run under a given name and identifier. Beginning it again ends the earlier
// one with an error, and its holder can still read that state.
TEST_F(DocumentFile, AnActivityBegunAgainSaysSoInWords) {
  VODocumentModel model;
  auto first = model.activityController()->beginActivity("activity.read", "read");
  model.activityController()->beginActivity("activity.read", "read");
  ASSERT_TRUE(first->state().isError());
  EXPECT_TRUE(first->state().message().startsWith(foundation::LocalizedString("activity.restart")));
  // The check above would also pass if the lookup returned its key, so the message is compared
  // with the key itself.
  EXPECT_FALSE(first->state().message().startsWith("activity.restart")) << "the string table has the text";
}

// Two folders that cannot be bookmarked in the usual way are told apart. One that existed when it
// was chosen keeps its path in the document, and an address that is not local has its path left
// out. Neither makes the save fail.
TEST_F(DocumentFile, AFolderThatIsGoneKeepsItsPathAndOneThatCannotBeBookmarkedIsLeftOut) {
  // Removed after it was chosen: the file still names it, and reads back with that path.
  QDir(folder_.path()).mkdir("site");
  VODocumentModel model;
  model.rootFolderSet()->setPath(QUrl::fromLocalFile(path("site")));
  model.localPortSet()->setPort(8080);
  // Removed between choosing and saving, so the save has to work from what the model kept about
  // the folder.
  QDir(path("site")).removeRecursively();
  foundation::Error error;
  QByteArray data = VODocumentFile::dataOfType(model, {}, &error);
  EXPECT_FALSE(error) << "the save still succeeds";
  VODocumentModel read;
  foundation::Error setError;
  ASSERT_TRUE(VODocumentFile::readFromData(read, data, {}, {}, nullptr, &setError));
  EXPECT_EQ(read.rootFolderSet()->path(), QUrl::fromLocalFile(path("site"))) << "the person sees what was lost";
  EXPECT_FALSE(setError);
  EXPECT_EQ(read.localPortSet()->port(), 8080u) << "the other options are written";

  // Never a folder of this computer: nothing to bookmark, the key is left out.
  VODocumentModel remote;
  remote.rootFolderSet()->setPath(QUrl("https://example.invalid/site/"));
  data = VODocumentFile::dataOfType(remote, {}, &error);
  EXPECT_FALSE(error);
  // The archive is opened directly, because a model that reads the document gives no direct sign
  // of whether a key was there.
  auto archive = archive::KeyedUnarchiver::Open(data);
  ASSERT_TRUE(archive);
  EXPECT_FALSE(archive->contains("rootFolderSet.path"));
  // Only the path is left out. The flag of the same set is still written, so a failed bookmark
  // does not drop the whole set.
  EXPECT_TRUE(archive->contains("rootFolderSet.enabled"));
}

// Opens documents written by a script, to fix how old, later, incomplete and damaged ones are
// understood. An unsupported version refuses the whole document, while a bad value inside a
// supported one costs only that value.
TEST_F(DocumentFile, FilesFromAnotherWriterReadAsTheyShould) {
  RunPython(Script("document_fixtures.py"), {folder_.path()});
  const QString digest = "0123456789abcdef0123456789abcdef";
  // The canonical path is used because the temporary directory may itself be reached through a
  // link, and the folder is compared by its real location.
  const QUrl site = QUrl::fromLocalFile(QFileInfo(path("site")).canonicalFilePath());
  // The check receives the model and both errors, and it runs for refused documents too, where it
  // can show that the model kept its defaults.
  struct Case {
    const char* file;
    bool opens;
    std::function<void(const VODocumentModel&, const foundation::Error& error, const foundation::Error& setError)> check;
  };
  const std::vector<Case> cases = {
      {"compatible-1", true, [](const VODocumentModel& m, auto&, auto&) { EXPECT_EQ(m.localPortSet()->port(), 8080u); }},
      {"compatible-2", false, [](const VODocumentModel& m, const foundation::Error& error, auto&) {
         EXPECT_EQ(error.domain(), "VODocument");
         EXPECT_EQ(error.localizedDescription(), foundation::LocalizedString("document.format.error.unsupported"));
         EXPECT_NE(error.localizedDescription(), "document.format.error.unsupported");
         EXPECT_EQ(m.localPortSet()->port(), 50123u) << "nothing after the version is read";
       }},
      {"compatible-7", false, [](auto&, const foundation::Error& error, auto&) { EXPECT_EQ(error.domain(), "VODocument"); }},
      // A version that is not a whole number below 2 refuses the file like a later version.
      {"compatible-real", false, [](auto&, const foundation::Error& error, auto&) { EXPECT_EQ(error.domain(), "VODocument"); }},
      {"compatible-text", false, [](auto&, const foundation::Error& error, auto&) { EXPECT_EQ(error.domain(), "VODocument"); }},
      {"compatible-huge", false, [](auto&, const foundation::Error& error, auto&) { EXPECT_EQ(error.domain(), "VODocument"); }},
      {"compatible-flag", false, [](auto&, const foundation::Error& error, auto&) { EXPECT_EQ(error.domain(), "VODocument"); }},
      {"legacy-user", true, [&](const VODocumentModel& m, auto&, auto&) {
         // The single-user keys end up as one entry in the map of users, under the same name and
         // with the same digest.
         EXPECT_EQ(m.passwordSet()->users(), QVariantMap({{"bob", digest}}));
         // Moved, not copied: the single-user keys would bring the user back after a removal.
         EXPECT_TRUE(m.passwordSet()->username().isNull());
         EXPECT_TRUE(m.passwordSet()->digest().isNull());
         EXPECT_TRUE(Identifiers(m.activeOptions()).contains("password"));
       }},
      {"legacy-user-beside-users", true, [&](const VODocumentModel& m, auto&, auto&) {
         // The map has one entry, so users already stored as a map are not mixed with what the
         // single-user keys hold.
         EXPECT_EQ(m.passwordSet()->users(), QVariantMap({{"alice", "fedcba9876543210fedcba9876543210"}}));
       }},
      {"missing-folder", true, [](const VODocumentModel& m, auto&, const foundation::Error& setError) {
         // The person's path stays (the service then says the folder is missing).
         EXPECT_NE(m.rootFolderSet()->path(), VORootFolderSet::DefaultPath());
         EXPECT_TRUE(m.rootFolderSet()->path().isLocalFile());
         EXPECT_FALSE(QFileInfo::exists(m.rootFolderSet()->path().toLocalFile()));
         EXPECT_FALSE(setError) << setError.text().toStdString();
         EXPECT_EQ(m.reachSet()->reach(), 1u) << "the other sets are read";
       }},
      {"not-a-folder", true, [](const VODocumentModel& m, auto&, const foundation::Error& setError) {
         // A path that leads to a plain file is a definite mistake, so the set goes off and the
         // error is reported, whereas a missing folder keeps its path.
         EXPECT_FALSE(m.rootFolderSet()->enabled());
         EXPECT_EQ(m.rootFolderSet()->path(), VORootFolderSet::DefaultPath()) << "the file is not taken";
         EXPECT_EQ(setError.domain(), "VORootFolderSet");
         EXPECT_EQ(setError.localizedDescription(), "Folder must be a directory.");
         EXPECT_TRUE(setError.localizedFailureReason().endsWith("/plain-file"));
       }},
      {"every-value", true, [&](const VODocumentModel& m, auto&, const foundation::Error& setError) {
         EXPECT_FALSE(setError);
         // Another writer's bookmark carries no signature of this person: the folder is
         // shown, off, and waits for the person's answer.
         EXPECT_EQ(m.rootFolderSet()->path(), site);
         EXPECT_FALSE(m.rootFolderSet()->enabled());
         EXPECT_TRUE(m.rootFolderSet()->awaitingConfirmation());
         EXPECT_EQ(m.logMaximum(), 250);
         EXPECT_EQ(m.logVisibleFields(), QSet<QString>({"status", "path", "host"}));
         EXPECT_FALSE(m.dashboardAutoUpdate());
         EXPECT_EQ(m.reachSet()->reach(), 2u);
         EXPECT_EQ(m.localPortSet()->port(), 8080u);
         EXPECT_EQ(m.natSet()->port(), 443u);
         // Listed: as stored (unknown and non-text members dropped), and the local port set,
         // which its values make active.
         EXPECT_EQ(Identifiers(m.activeOptions()), QStringList({"rootfolder", "reach", "localport", "nat"}));
       }},
      {"wrong-kinds", true, [](const VODocumentModel& m, auto&, const foundation::Error& setError) {
         EXPECT_FALSE(setError);
         // A value of the wrong kind is treated as absent, so the built-in defaults appear: 100
         // log entries, the default columns, updates on, reach 1 and port 50123.
         EXPECT_EQ(m.logMaximum(), 100);
         EXPECT_EQ(m.logVisibleFields(), VOLogEntry::defaultVisibleFields());
         EXPECT_TRUE(m.dashboardAutoUpdate());
         EXPECT_EQ(m.reachSet()->reach(), 1u);
         EXPECT_TRUE(m.reachSet()->enabled());
         EXPECT_FALSE(m.localPortSet()->enabled());
         EXPECT_EQ(m.localPortSet()->port(), 50123u);
         EXPECT_EQ(m.natSet()->port(), 50123u);
         EXPECT_TRUE(m.passwordSet()->enabled()) << "a damaged passwords flag fails closed";
         EXPECT_TRUE(m.passwordSet()->realm().isNull());
         EXPECT_TRUE(m.rootFolderSet()->path().isEmpty()) << "an absent folder is none";
         EXPECT_TRUE(m.passwordSet()->users().isEmpty());
         EXPECT_TRUE(m.passwordSet()->digest().isNull());
         EXPECT_TRUE(m.passwordSet()->username().isNull()) << "no user to move without a digest";
         // All the losses in the set share one message, with the entries joined by commas, so the
         // list holds one string and not four.
         EXPECT_EQ(m.passwordSet()->readErrors(),
                   QStringList(foundation::Format(foundation::LocalizedString("option.read.leftout"),
                                                  {"enabled, realm, alice, digest"})));
       }},
      {"out-of-range", true, [](const VODocumentModel& m, auto&, auto&) {
         // Numbers outside their range are not cut to the nearest limit; each falls back to its
         // default.
         EXPECT_EQ(m.logMaximum(), 100);
         EXPECT_EQ(m.reachSet()->reach(), 1u);
         EXPECT_EQ(m.localPortSet()->port(), 50123u);
         EXPECT_EQ(m.natSet()->port(), 50123u);
         // "optionSets" as an array is not a set: only what is active by itself is listed.
         EXPECT_EQ(Identifiers(m.activeOptions()), QStringList({"rootfolder", "reach"}));
       }},
      {"optional-keys-absent", true, [&](const VODocumentModel& m, auto&, auto&) {
         // 250 is the caller's default and not the built-in 100, so it shows which of the two
         // fills in for an absent key.
         EXPECT_EQ(m.logMaximum(), 250) << "the user default's value";
         EXPECT_FALSE(m.dashboardAutoUpdate()) << "the user default's value";
         // An absent flag takes its default (on), which an unsigned folder turns into a question.
         EXPECT_FALSE(m.rootFolderSet()->enabled());
         EXPECT_TRUE(m.rootFolderSet()->awaitingConfirmation());
         EXPECT_EQ(m.rootFolderSet()->path(), site);
         EXPECT_TRUE(m.passwordSet()->realm().isNull());
       }},
  };
  // Both values differ from the built-in ones (100 and true), so a test can tell where a value
  // came from.
  VODocumentDefaults userDefaults;
  userDefaults.logMaximum = 250;
  userDefaults.dashboardAutoUpdate = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    QFile file(path(QString::fromLatin1(c.file) + ".ostrel"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    VODocumentModel model(QString::fromLatin1(c.file) == "optional-keys-absent" ? userDefaults : VODocumentDefaults());
    foundation::Error error, setError;
    // The reader has to receive the same defaults the model was made with. They are recognised by
    // the log maximum, which is taken before reading starts: 250 for the case with absent keys and
    // the built-in 100 for the others.
    bool opened = VODocumentFile::readFromData(model, file.readAll(), {},
                                               model.logMaximum() == 250 ? userDefaults : VODocumentDefaults(), &error, &setError);
    EXPECT_EQ(opened, c.opens)
        << error.text().toStdString();
    // The error is set exactly when the document is refused; a problem with one option goes to the
    // second error and leaves this one empty.
    EXPECT_EQ(bool(error), !c.opens);
    c.check(model, error, setError);
  }
}

// A damaged user or realm is dropped by itself, and the sound entries beside it stay. Passwords
// remain on whatever is lost, since switching them off would open the site to everyone.
TEST_F(DocumentFile, ADamagedPasswordEntryIsLeftOutAloneAndSaysSo) {
  RunPython(Script("document_fixtures.py"), {folder_.path()});
  // These two users are expected after each case that damages one entry, which shows that the loss
  // does not spread.
  const QVariantMap good = {{"alice", "fedcba9876543210fedcba9876543210"}, {"carol", "00112233445566778899aabbccddeeff"}};
  // The third column is the text shown for the lost entry. An empty name appears as a pair of
  // quotes, because the message would otherwise name nothing.
  const struct {
    const char* file;
    QVariantMap users;
    QString leftOut;
    bool realmKept;
  } cases[] = {
      {"damaged-tab-in-name", good, "bo\tb", true},
      {"damaged-del-in-name", good, "bob\x7f", true},
      {"damaged-empty-name", good, "\"\"", true},
      {"damaged-short-digest", good, "bob", true},
      {"damaged-not-hex-digest", good, "bob", true},
      {"damaged-number-digest", good, "bob", true},
      {"damaged-realm", good, "realm", false},
      {"damaged-every-user", {}, "bo\tb, eve", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    QFile file(path(QString::fromLatin1(c.file) + ".ostrel"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    VODocumentModel model;
    foundation::Error error, setError;
    ASSERT_TRUE(VODocumentFile::readFromData(model, file.readAll(), {}, {}, &error, &setError)) << error.text().toStdString();
    EXPECT_FALSE(setError);
    VOPasswordSet* set = model.passwordSet();
    EXPECT_EQ(set->users(), c.users);
    // The realm is lost only in the case that damages it, and there both users are still kept.
    EXPECT_EQ(!set->realm().isNull(), c.realmKept);
    // Passwords stay on and listed whatever was lost: a set without users keeps the site closed.
    EXPECT_TRUE(set->enabled());
    EXPECT_TRUE(Identifiers(model.activeOptions()).contains("password"));
    // What was left out is said under the set (and so on the dashboard) and as an activity error.
    const QString message = foundation::Format(foundation::LocalizedString("option.read.leftout"), {c.leftOut});
    EXPECT_EQ(set->readErrors(), QStringList{message});
    // The note also has to be among the set's general errors, which is the list that other parts
    // of the program show.
    EXPECT_TRUE(set->errors().contains(message));
    // The activity is found by the name of the set, so the loss is reported apart from the reading
    // of the document, which succeeded.
    auto activity = model.activityController()->activity("activity.read", "passwordSet");
    ASSERT_TRUE(activity);
    EXPECT_TRUE(activity->state().isError());
    EXPECT_TRUE(activity->state().message().contains(message)) << activity->state().message().toStdString();
    // The person's next change of the set clears the note; the loss is theirs to see first.
    set->setEnabled(false);
    // The note describes what was read from the file, so it no longer applies once the person has
    // changed the set.
    EXPECT_TRUE(set->readErrors().isEmpty());
  }
}

// A flag that is neither on nor off cannot be trusted to mean off, so passwords are switched on
// and listed. Seven kinds of bad flag are tried with and without users, which makes 14 documents.
TEST_F(DocumentFile, APasswordsFlagThatIsNoFlagKeepsPasswordsOn) {
  RunPython(Script("document_fixtures.py"), {folder_.path()});
  const QVariantMap good = {{"alice", "fedcba9876543210fedcba9876543210"}, {"carol", "00112233445566778899aabbccddeeff"}};
  const QString message = foundation::Format(foundation::LocalizedString("option.read.leftout"), {"enabled"});
  for (const char* flag : {"two", "minus-one", "yes", "text-one", "real", "data", "list"}) {
    for (bool withUsers : {true, false}) {
      // The names are put together from the flag and a suffix: two without users gives
      // damaged-enabled-two-no-users.
      const QString file = QStringLiteral("damaged-enabled-%1%2").arg(flag, withUsers ? "" : "-no-users");
      SCOPED_TRACE(file.toStdString());
      QFile stored(path(file + ".ostrel"));
      ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
      VODocumentModel model;
      foundation::Error error;
      ASSERT_TRUE(VODocumentFile::readFromData(model, stored.readAll(), {}, {}, &error)) << error.text().toStdString();
      VOPasswordSet* set = model.passwordSet();
      // On and listed (the file did not list it): with users the site asks for them, without
      // any the service refuses the set and keeps the site closed.
      EXPECT_TRUE(set->enabled());
      EXPECT_TRUE(Identifiers(model.activeOptions()).contains("password"));
      // The bad flag does not touch the users beside it, and none are made up when the document
      // has none.
      EXPECT_EQ(set->users(), withUsers ? good : QVariantMap());
      // Comparing the whole list shows that the flag was the only thing left out.
      EXPECT_EQ(set->readErrors(), QStringList{message});
      EXPECT_EQ(model.passwordSet()->realm(), "Vesk Ostrel (abcdefgh)");
    }
  }
}

// Follows a user stored in the single-user form through removal and saving. The old keys have to
// be empty after the first reading, or the next save would store them and the user would return.
TEST_F(DocumentFile, AUserOfTheSingleUserFormStaysRemoved) {
  RunPython(Script("document_fixtures.py"), {folder_.path()});
  QFile legacy(path("legacy-user.ostrel"));
  ASSERT_TRUE(legacy.open(QIODevice::ReadOnly));
  const QByteArray data = legacy.readAll();

  // Removing the user, saving and opening again: the user does not come back.
  VODocumentModel opened;
  ASSERT_TRUE(VODocumentFile::readFromData(opened, data, {}, {}));
  // Shows first that the user was taken over; without this, the empty results further down would
  // prove nothing.
  ASSERT_EQ(opened.passwordSet()->usernames(), QStringList{"bob"});
  opened.passwordSet()->removeUsername("bob");
  const QByteArray saved = VODocumentFile::dataOfType(opened, {});
  VODocumentModel reopened;
  ASSERT_TRUE(VODocumentFile::readFromData(reopened, saved, {}, {}));
  EXPECT_TRUE(reopened.passwordSet()->users().isEmpty());
  EXPECT_TRUE(reopened.passwordSet()->username().isNull());
  EXPECT_TRUE(reopened.passwordSet()->digest().isNull());

  // Taking the whole set off the list: it stays off through the next unrelated change.
  VODocumentModel again;
  ASSERT_TRUE(VODocumentFile::readFromData(again, data, {}, {}));
  // Reverting empties the set's values and the next line switches it off. Both are needed, because
  // values that are still present can make a set active even when it is not required.
  again.passwordSet()->revertToInitialValues();
  again.passwordSet()->setEnabled(false);
  // The required list leaves out the password set, so it could only be listed if its own state
  // made it active.
  again.evaluateActiveOptionsWithRequired({"rootfolder", "reach"});
  ASSERT_FALSE(Identifiers(again.activeOptions()).contains("password"));
  again.localPortSet()->setEnabled(true);
  // The list is worked out again after a change to another set, which is when leftover values
  // would bring the password set back.
  again.evaluateActiveOptionsWithRequired({"rootfolder", "reach", "localport"});
  EXPECT_EQ(Identifiers(again.activeOptions()), QStringList({"rootfolder", "reach", "localport"}));
  VODocumentModel afterSave;
  // Saving and reading once more shows that the removal is in the document and not just in this
  // model.
  ASSERT_TRUE(VODocumentFile::readFromData(afterSave, VODocumentFile::dataOfType(again, {}), {}, {}));
  EXPECT_FALSE(Identifiers(afterSave.activeOptions()).contains("password"));
  EXPECT_TRUE(afterSave.passwordSet()->users().isEmpty());
}

// Reading sets values through the same signals as a person's changes. Undo registration is
// therefore off while it runs, and the stack is empty afterwards, so undo cannot step back into a
// half-read document.
TEST_F(DocumentFile, ReadingIsRecordedAndLeavesNothingToUndo) {
  VODocumentModel source;
  source.localPortSet()->setPort(8080);
  QByteArray data = VODocumentFile::dataOfType(source, {});
  EXPECT_TRUE(source.activityController()->activities().isEmpty()) << "the write completed";

  VODocumentModel model;
  foundation::UndoManager* undo = model.undoManager();
  // One action is registered beforehand, so the later check that nothing can be undone proves that
  // reading clears the stack; an empty stack would have passed anyway.
  undo->registerUndo([] {});
  // The document registers an undo action for every change it observes.
  int registeredWhileReading = 0;
  // Acts as an observer that registers an undo for each change, and counts only the changes that
  // arrive while registration is on. The port goes from 50123 to 8080, so the signal has a real
  // change to report.
  QObject::connect(model.localPortSet(), &VOOptionSet::optionChanged, [&] {
    if (undo->isUndoRegistrationEnabled()) ++registeredWhileReading;
    undo->registerUndo([] {});
  });
  ASSERT_TRUE(VODocumentFile::readFromData(model, data, {}, {}));
  EXPECT_EQ(model.localPortSet()->port(), 8080u);
  EXPECT_EQ(registeredWhileReading, 0);
  // Registration must be back on, or the person's later changes could not be undone.
  EXPECT_TRUE(undo->isUndoRegistrationEnabled());
  EXPECT_FALSE(undo->canUndo());
  EXPECT_TRUE(model.activityController()->activities().isEmpty()) << "the read completed";

  // A refused file leaves the read activity listed with its status and no result.
  archive::KeyedArchiver tooNew;
  tooNew.encodeInteger("compatibleVersion", 2);
  foundation::Error error;
  EXPECT_FALSE(VODocumentFile::readFromData(model, tooNew.finishEncoding(), {}, {}, &error));
  auto listed = model.activityController()->activities();
  // The list was empty after the successful reading, so the single activity found here belongs to
  // the refused one.
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed[0]->activity(), "activity.read");
  EXPECT_EQ(listed[0]->identifier(), "read");
  EXPECT_EQ(listed[0]->state().message(), foundation::LocalizedString("activity.read.data"));
  // The refusal leaves the reader early, and registration has to be switched on again on that path
  // too.
  EXPECT_TRUE(undo->isUndoRegistrationEnabled());
}

// Data that is not a complete archive is refused before the model is touched. Defaults and
// activities stay as they were, so the caller can keep using the model.
TEST_F(DocumentFile, DamagedFilesChangeNothing) {
  VODocumentModel source;
  source.localPortSet()->setPort(8080);
  QByteArray good = VODocumentFile::dataOfType(source, {});
  // Three kinds of damage are tried: a document that lost its last 10 bytes, plain text, and no
  // data at all.
  for (QByteArray damaged : {good.left(good.size() - 10), QByteArray("not a document"), QByteArray()}) {
    VODocumentModel model;
    foundation::Error error;
    EXPECT_FALSE(VODocumentFile::readFromData(model, damaged, {}, {}, &error));
    EXPECT_EQ(error.domain(), "VODocument");
    EXPECT_EQ(error.code(), VODocumentFile::kErrorNotDocument);
    // The outer error says that this is no document, and the archive reader's own error is kept
    // beneath it with the cause.
    EXPECT_EQ(error.underlyingError().domain(), "KeyedUnarchiver");
    // The source had port 8080, so the default 50123 shows that nothing was taken from the part of
    // the data that was intact.
    EXPECT_EQ(model.localPortSet()->port(), 50123u);
    EXPECT_TRUE(model.activityController()->activities().isEmpty()) << "no read was begun";
  }
}

// Writing replaces an existing file completely, gives it private permissions whatever the old ones
// were, and leaves nothing else in the folder, even though the old file could be read by everyone.
TEST_F(DocumentFile, WritingReplacesTheFileWholeAndPrivately) {
  QString file = path("site.ostrel");
  {
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old contents");
    old.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
  }
  VODocumentModel model;
  model.localPortSet()->setPort(8080);
  // With an empty mask the system removes no permission bits, so the 0600 found below must come
  // from the writer itself. The mask belongs to the whole process and has to be put back.
  mode_t previous = ::umask(0);
  foundation::Error error;
  // The result is kept and checked only after the mask is restored, because a failed ASSERT leaves
  // the function at once.
  bool written = model.writeToFile(file, "site", &error);
  ::umask(previous);
  ASSERT_TRUE(written) << error.text().toStdString();
  QFile check(file);
  ASSERT_TRUE(check.open(QIODevice::ReadOnly));
  VODocumentModel read;
  // A remainder of the old contents would make the archive invalid, so a successful reading shows
  // that the file was replaced whole.
  ASSERT_TRUE(read.readFromData(check.readAll(), "site", &error)) << error.text().toStdString();
  EXPECT_EQ(read.localPortSet()->port(), 8080u);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Hidden entries are listed as well, since a temporary file often has a name that begins with a
  // dot.
  EXPECT_EQ(QDir(folder_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList({"site.ostrel"}))
      << "no temporary file is left";

  // The parent directory is not created for the caller. The write fails, sets the error and leaves
  // nothing behind.
  EXPECT_FALSE(model.writeToFile(path("missing/site.ostrel"), "site", &error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(QFileInfo::exists(path("missing/site.ostrel")));
}

}  // namespace
