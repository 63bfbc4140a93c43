// The site document as a model: which sets are listed, what is sent to the service when,
// undo and redo with their action names, validation, the Options menu, browsing and the log.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "VODocument.hpp"
#include "VODocumentFile.hpp"
#include "VOLogEntry.hpp"
#include "foundation/user_defaults.hpp"

// Failures show texts as texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Runs everything already posted: the undo manager's group of this turn closes.
void EndTurn() { QCoreApplication::processEvents(); }

// Keeps the list's own order, so the comparisons below check the order of the sets as well as
// which ones are there.
QStringList Identifiers(const QList<VOOptionSet*>& sets) {
  QStringList identifiers;
  for (const VOOptionSet* set : sets) identifiers.append(set->identifier());
  return identifiers;
}

// Records what the document asks its link to send: "all", "<set>:<keys>" and "state".
class RecordingLink : public VODocumentServiceLink {
 public:
  // Filled in call order. Tests compare the whole list, so an extra, missing or swapped request
  // fails them.
  QStringList sent;
  void sendOptions(VODocument&) override { sent.append("all"); }
  void sendOptionsWithChangedKeyPaths(VODocument&, VOOptionSet* set, const QSet<QString>& keys) override {
    // A QSet iterates in no fixed order, so the keys are sorted before joining. Without this a
    // change of two keys could be recorded as either of two texts.
    QStringList sorted(keys.begin(), keys.end());
    sorted.sort();
    sent.append(set->identifier() + ":" + sorted.join(","));
  }
  void refreshServiceState(VODocument&) override { sent.append("state"); }
};

// The path is fixed and only the status differs, which is how the log test makes entries that can
// be told apart.
std::shared_ptr<VOLogEntry> Entry(int status = 200) {
  protobuf::LogEntry message;
  message.set_status(status);
  message.set_path("/");
  return std::make_shared<VOLogEntry>(message);
}

// Each test gets a fresh document whose requests to the service end up in a recorder instead of a
// real service.
class SiteDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    document = std::make_unique<VODocument>();
    document->setServiceLink(&link);
  }
  // Usable only after SetUp has made the document, since it dereferences the pointer.
  foundation::UndoManager& undo() { return *document->undoManager(); }
  // Declared before the document and therefore destroyed after it. The document is given this
  // member's address, so the order keeps that address valid for the document's whole life.
  RecordingLink link;
  std::unique_ptr<VODocument> document;
};

// Pins the starting state: two sets are listed while six exist, nothing has been sent, and there
// is nothing to undo.
TEST_F(SiteDocument, ANewDocumentListsTheEssentialSets) {
  EXPECT_EQ(Identifiers(document->activeOptions()), QStringList({"rootfolder", "reach"}));
  // The full list has a fixed order too, and it includes the host name set, which can neither be
  // added by hand nor appears in the Options menu.
  EXPECT_EQ(Identifiers(document->options()),
            QStringList({"rootfolder", "reach", "ostrel", "password", "localport", "nat"}));
  EXPECT_TRUE(link.sent.isEmpty());
  EXPECT_FALSE(undo().canUndo());
  EXPECT_EQ(document->logMaximum(), 100);
  EXPECT_TRUE(document->dashboardAutoUpdate());
  EXPECT_EQ(document->logVisibleFields(), VOLogEntry::defaultVisibleFields());

  const QSet<QString> undoable = document->undoableProperties();
  // A sample of the key paths that must take part in undo: the document's own settings and one
  // property for each of five sets.
  for (const char* keyPath : {"logMaximum", "logVisibleFields", "dashboardAutoUpdate", "rootFolderSet.path",
                              "reachSet.reach", "passwordSet.users", "localPortSet.port", "natSet.enabled"}) {
    EXPECT_TRUE(undoable.contains(keyPath)) << keyPath;
  }
  // The host name set must stay out of undo entirely, so the whole set of key paths is searched
  // for its prefix.
  for (const QString& keyPath : undoable) EXPECT_FALSE(keyPath.startsWith("ostrelSet")) << keyPath.toStdString();

  // Scripting names the document's own sets by their keys, and no other document's.
  VODocument other;
  EXPECT_EQ(document->passwordSet()->objectSpecifier(), "passwordSet");
  // A set of another document gives an empty specifier, although this document has a set of the
  // same kind.
  EXPECT_EQ(document->objectSpecifierForOptionSet(other.natSet()), "");
}

// Every row goes through the same cycle: change, undo, redo. The state is read after each step and
// must match the value from before or after the change, while the action name moves between the
// undo and the redo side.
TEST_F(SiteDocument, UndoAndRedoTable) {
  struct Case {
    const char* name;
    std::function<void(VODocument&)> prepare;  // a step of its own, then saved
    std::function<void(VODocument&)> change;
    const char* actionName;
    // Must cover everything the change touches. A part left out could fail to come back on undo
    // without the row noticing.
    std::function<QVariant(VODocument&)> state;  // what the change changes
  };
  const Case cases[] = {
      {"port", nullptr, [](VODocument& d) { d.localPortSet()->setPort(8080); }, "Change Local Port",
       [](VODocument& d) { return QVariant(d.localPortSet()->port()); }},
      {"add a set", nullptr, [](VODocument& d) { d.addActiveOptionSet("nat", {{"port", 8080}}); }, "Add Router Port",
       [](VODocument& d) {
         // List, port and enabled flag are joined into one text, such as
         // "rootfolder,reach,nat/8080/1" after the change. One undo has to restore all three
         // together.
         return QVariant(Identifiers(d.activeOptions()).join(",") + "/" + QString::number(d.natSet()->port()) + "/" +
                         QString::number(d.natSet()->enabled()));
       }},
      {"remove a set", [](VODocument& d) { d.addActiveOptionSet("localport", {{"port", 8080}}); },
       [](VODocument& d) { d.removeActiveOptionSet("localport"); }, "Remove Local Port",
       [](VODocument& d) {
         // Removal also resets the port and the flag, so undo must bring back 8080 along with the
         // list entry.
         return QVariant(Identifiers(d.activeOptions()).join(",") + "/" + QString::number(d.localPortSet()->port()) +
                         "/" + QString::number(d.localPortSet()->enabled()));
       }},
      {"enable", nullptr, [](VODocument& d) { d.passwordSet()->setEnabled(true); }, "Turn Passwords On or Off",
       [](VODocument& d) { return QVariant(d.passwordSet()->enabled()); }},
      {"disable", nullptr, [](VODocument& d) { d.rootFolderSet()->setEnabled(false); }, "Turn Folder On or Off",
       [](VODocument& d) { return QVariant(d.rootFolderSet()->enabled()); }},
      {"log maximum", nullptr, [](VODocument& d) { d.setLogMaximum(5); }, "Change Log Length",
       [](VODocument& d) { return QVariant(d.logMaximum()); }},
      {"log column", nullptr,
       [](VODocument& d) { d.setValueForUndefinedKey(true, "logVisibleField_dynamic_scheme"); }, "Show or Hide Log Columns",
       [](VODocument& d) { return d.valueForUndefinedKey("logVisibleField_dynamic_scheme"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VODocument d;
    // The extra turn closes the undo group of the preparation. Otherwise preparation and change
    // would merge into one step, and undo would go back past the state read as "before".
    if (c.prepare) {
      c.prepare(d);
      EndTurn();
    }
    // Makes the current state the zero point of the change count, so the change gives 1 and its
    // undo 0, whatever the preparation did.
    d.undoManager()->markSaved();
    const QVariant before = c.state(d);
    c.change(d);
    // The group has to be closed before it can be counted and undone as one step. Adding a set
    // alters the list and several properties, yet must count as a single change.
    EndTurn();
    const QVariant after = c.state(d);
    // Guards the rest of the row: if the change had no effect, the undo and redo comparisons would
    // pass without proving anything.
    ASSERT_NE(before, after);
    EXPECT_EQ(d.undoManager()->undoActionName(), c.actionName);
    EXPECT_EQ(d.undoManager()->changesSinceSave(), 1);

    d.undoManager()->undo();
    EXPECT_EQ(c.state(d), before);
    EXPECT_EQ(d.undoManager()->changesSinceSave(), 0);
    EXPECT_EQ(d.undoManager()->redoActionName(), c.actionName);

    d.undoManager()->redo();
    // Redo must reach the very state of the first change and put the name back on the undo side.
    EXPECT_EQ(c.state(d), after);
    EXPECT_EQ(d.undoManager()->undoActionName(), c.actionName);
  }
}

// No turn is ended between the change and the comparison, so requests have to reach the link
// during the call itself.
TEST_F(SiteDocument, WhatIsSentWhen) {
  struct Case {
    const char* name;
    std::function<void(VODocument&)> prepare;
    std::function<void(VODocument&)> change;
    // Exact requests in order; an empty list means that the change must send nothing.
    QStringList sent;
  };
  auto server = VOWebServer::make();
  // Order matters here. Setting the port of an unlisted set first lists it, giving "all", and then
  // sends "localport:port". Removing a set sends its reset keys first and "all" last, the reverse
  // of adding. Repeating a value usually sends nothing, with two exceptions: an empty root folder
  // set again still sends its path, and the same host name still sends "all".
  const Case cases[] = {
      {"option of a listed set", nullptr, [](VODocument& d) { d.reachSet()->setReach(2); }, {"reach:reach"}},
      {"option that lists its set", nullptr, [](VODocument& d) { d.localPortSet()->setPort(8080); },
       {"all", "localport:port"}},
      {"the same value again", [](VODocument& d) { d.localPortSet()->setPort(8080); },
       [](VODocument& d) { d.localPortSet()->setPort(8080); }, {}},
      {"none counts as a change", [](VODocument& d) { d.rootFolderSet()->setPath({}); },
       [](VODocument& d) { d.rootFolderSet()->setPath({}); }, {"rootfolder:path"}},
      {"a service", nullptr, [server](VODocument& d) { d.setWebServer(server); }, {"all", "state"}},
      {"the service gone", [server](VODocument& d) { d.setWebServer(server); },
       [](VODocument& d) { d.setWebServer(nullptr); }, {"all", "state"}},
      {"the same service", [server](VODocument& d) { d.setWebServer(server); },
       [server](VODocument& d) { d.setWebServer(server); }, {}},
      {"a host name", nullptr, [](VODocument& d) { d.setOstrelDomain("a.example"); }, {"ostrel:domain", "all"}},
      {"the same host name", [](VODocument& d) { d.setOstrelDomain("a.example"); },
       [](VODocument& d) { d.setOstrelDomain("a.example"); }, {"all"}},
      {"a set added", nullptr, [](VODocument& d) { d.addActiveOptionSet("nat", {{"port", 8080}}); },
       {"all", "nat:enabled", "nat:port"}},
      {"a set removed", [](VODocument& d) { d.addActiveOptionSet("nat", {{"port", 8080}}); },
       [](VODocument& d) { d.removeActiveOptionSet("nat"); }, {"nat:enabled", "nat:port", "all"}},
      {"a failed add", nullptr, [](VODocument& d) { d.addActiveOptionSet("reach"); }, {}},
      {"log settings", nullptr, [](VODocument& d) {
         // Log length and automatic update belong to the document alone, so neither concerns the
         // service.
         d.setLogMaximum(3);
         d.setDashboardAutoUpdate(false);
       }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VODocument d;
    RecordingLink recording;
    d.setServiceLink(&recording);
    if (c.prepare) c.prepare(d);
    // Drops what the preparation sent, so the row sees only the requests of the change.
    recording.sent.clear();
    c.change(d);
    EXPECT_EQ(recording.sent, c.sent);
  }
}

TEST_F(SiteDocument, TheServiceActivityAndAdministratorURL) {
  auto server = VOWebServer::make();
  // The port is known before the document gets the service, so the URL must be taken over on
  // attaching and not only when a later port change arrives.
  server->setAdministratorPort(1234);
  EndTurn();
  QSignalSpy urlChanges(document.get(), &VODocument::administratorURLChanged);
  document->setWebServer(server);
  EXPECT_EQ(document->administratorURL(), QUrl("http://localhost:1234"));
  // This handle is kept, so the same activity can be checked again once the service is gone.
  auto activity = document->activityController()->activity("activity.service", "set");
  ASSERT_TRUE(activity);
  EXPECT_FALSE(activity->isCompleted());

  server->setAdministratorPort(99);
  EndTurn();
  // One signal for attaching the service and one for the new port.
  EXPECT_EQ(urlChanges.count(), 2);
  EXPECT_EQ(document->administratorURL(), QUrl("http://localhost:99"));

  document->setWebServer(nullptr);
  EXPECT_TRUE(activity->isCompleted());
  EXPECT_TRUE(document->administratorURL().isEmpty());
  // The third signal came from taking the service away. A port change of the detached service must
  // not add a fourth.
  server->setAdministratorPort(5);  // no longer the document's
  EndTurn();
  EXPECT_EQ(urlChanges.count(), 3);
}

// The site starts from the service's launch until it is published, refused or can no longer
// come: while it does, the window leaves the main thread to it.
TEST_F(SiteDocument, SiteStartsFromTheLaunchUntilPublishedRefusedOrEnded) {
  QTemporaryDir folder;
  struct Case {
    const char* name;
    // Applied to a document that is already starting; the flag below says whether it still is
    // afterwards.
    std::function<void(VODocument&, VOWebServer&)> change;
    bool starting;
  };
  const Case cases[] = {
      {"launched", [](VODocument&, VOWebServer&) {}, true},
      {"the port known", [](VODocument&, VOWebServer& s) { s.setAdministratorPort(1234); }, true},
      {"published", [](VODocument& d, VOWebServer&) { d.setFileServer("http://localhost:8080"); }, false},
      {"the folder refused", [](VODocument& d, VOWebServer&) { d.rootFolderSet()->setApiErrors({"No such folder"}); }, false},
      {"the port taken", [](VODocument& d, VOWebServer&) {
         // The set is listed before it gets its error, and both happen within one change, so the
         // row still expects only one signal for the end of starting.
         d.addActiveOptionSet("localport", {{"port", 8080}});
         d.localPortSet()->setStateErrors({"address in use"});
       }, false},
      {"the folder turned off", [](VODocument& d, VOWebServer&) { d.rootFolderSet()->setEnabled(false); }, false},
      {"the service ended", [](VODocument&, VOWebServer& s) { s.didTerminateProcess(42, 1); }, false},
      {"the service taken away", [](VODocument& d, VOWebServer&) { d.setWebServer(nullptr); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VODocument d;
    RecordingLink recording;
    d.setServiceLink(&recording);
    // Every row begins with a folder that really exists, so a row's own change is what ends the
    // start.
    d.rootFolderSet()->setPath(QUrl::fromLocalFile(folder.path()));
    EXPECT_FALSE(d.siteStarting());  // nothing launched
    auto server = VOWebServer::make();
    // Attached before the service is set, so the signal for the beginning of the start is counted
    // as well.
    QSignalSpy changes(&d, &VODocument::siteStartingChanged);
    d.setWebServer(server);
    EXPECT_TRUE(d.siteStarting());
    c.change(d, *server);
    // Lets notifications that were posted rather than delivered directly arrive before the state
    // is read.
    EndTurn();
    EXPECT_EQ(d.siteStarting(), c.starting);
    // One signal for the start, and a second only if the start has ended. A row that keeps
    // starting must not signal again, even when the port becomes known.
    EXPECT_EQ(changes.count(), c.starting ? 1 : 2);
  }
}

TEST_F(SiteDocument, AddingAndRemovingSets) {
  // The third argument of this signal carries the list change, which is why the checks below read
  // index 2 of each recorded emission.
  QSignalSpy changes(document.get(), &VODocumentModel::activeOptionsChanged);
  document->addActiveOptionSet("password");
  ASSERT_TRUE(document->addActiveOptionSet("nat", {{"port", 8080}}));
  document->addActiveOptionSet("localport");
  EXPECT_EQ(Identifiers(document->activeOptions()), QStringList({"rootfolder", "reach", "password", "localport", "nat"}));
  // The router port went in after the password set, the local port between them.
  ASSERT_EQ(changes.count(), 3);
  // With rootfolder, reach and password at 0 to 2, the router port goes in at 3.
  EXPECT_EQ(changes.at(1).at(2).value<foundation::ListChange>(),
            (foundation::ListChange{foundation::ListChange::Kind::Insertion, {3}}));
  // The local port also goes in at 3, which moves the router port to 4. Sets take their place by a
  // fixed order and not by when they were added.
  EXPECT_EQ(changes.at(2).at(2).value<foundation::ListChange>(),
            (foundation::ListChange{foundation::ListChange::Kind::Insertion, {3}}));
  EXPECT_EQ(document->natSet()->port(), 8080u);
  EXPECT_TRUE(document->natSet()->enabled());

  struct Failure {
    const char* name;
    std::function<void()> call;
    const char* identifier;  // the activity's
    qint64 code;
  };
  // A non-null marker that is never dereferenced. The failing adds must overwrite it with null, so
  // the check after the loop cannot pass merely because nothing was assigned.
  VOOptionSet* added = reinterpret_cast<VOOptionSet*>(1);
  const Failure failures[] = {
      {"listed already", [&] { added = document->addActiveOptionSet("nat"); }, "add", 500},
      {"no such set", [&] { added = document->addActiveOptionSet("mail"); }, "add", 404},
      {"hidden set", [&] { added = document->addActiveOptionSet("ostrel"); }, "add", 404},
      {"essential set", [&] { document->removeActiveOptionSet("reach"); }, "remove", 404},
      {"essential set toggled", [&] { document->toggleActiveOptionSet("rootfolder"); }, "remove", 404},
      {"not listed", [&] { document->removeActiveOptionSet("mail"); }, "remove", 404},
  };
  EndTurn();
  // Earlier successful adds left undo steps. They are closed and cleared, so any step found in the
  // loop must come from a failed call.
  undo().removeAllActions();
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    const QStringList before = Identifiers(document->activeOptions());
    f.call();
    EXPECT_EQ(Identifiers(document->activeOptions()), before);
    // Failures are reported through an activity and not only by the return value. Rows sharing an
    // identifier look up the same kind of activity, and the code in its message separates "listed
    // already", 500, from "no such set", 404.
    auto activity = document->activityController()->activity("activity.options", f.identifier);
    ASSERT_TRUE(activity);
    ASSERT_TRUE(activity->state().isError());
    EXPECT_TRUE(activity->state().message().contains(QString::number(f.code))) << activity->state().message().toStdString();
    EXPECT_FALSE(undo().canUndo());
  }
  EXPECT_EQ(added, nullptr);
  EXPECT_FALSE(document->activeOptions().contains(document->ostrelSet()));

  // Removing keeps the set's values for undo and posts its defaults while it is listed.
  document->toggleActiveOptionSet("nat");
  EXPECT_FALSE(document->isActiveOptionSet("nat"));
  // The set object outlives its removal from the list, so its values can still be read and must be
  // back at their defaults.
  EXPECT_EQ(document->natSet()->port(), VOPortSet::kDefaultPort);
  EXPECT_FALSE(document->natSet()->enabled());
  // A set stays listed through later changes until it is removed.
  document->reachSet()->setReach(0);
  EXPECT_TRUE(document->isActiveOptionSet("localport"));
}

// Each action is checked twice on one document, first untouched and then with a published URL, a
// log entry and a changed column.
TEST_F(SiteDocument, ValidationTable) {
  struct Row {
    const char* action;
    bool fresh;
    bool used;
    // Tells an action that is merely unavailable now from one the document does not handle at all;
    // both validate as false.
    bool known;
  };
  const Row rows[] = {
      {"browse", false, true, true},          {"chooseFolder", true, true, true},
      {"clearLog", false, true, true},        {"exportLog", false, true, true},
      {"toggleOptionSet", true, true, true},  {"revertLogVisibleFieldsToDefault", false, true, true},
      {"changePassword", false, false, false},
  };
  auto check = [&](bool used) {
    for (const Row& r : rows) {
      // Starts as the opposite of the expected answer, so the check fails if validateAction leaves
      // it unwritten.
      bool known = !r.known;
      EXPECT_EQ(document->validateAction(r.action, &known), used ? r.used : r.fresh) << r.action << used;
      EXPECT_EQ(known, r.known) << r.action;
    }
  };
  check(false);
  // These three steps each enable part of the table: the URL allows browsing, the entry allows
  // clearing and exporting, and the hidden column gives the revert something to do.
  document->setFileServer("http://localhost:50123/");
  document->addLogEntry(Entry());
  document->setValueForUndefinedKey(false, "logVisibleField_dynamic_bytes");
  check(true);
  // Carrying out an action removes its own reason, so both must become unavailable again.
  document->revertLogVisibleFieldsToDefault();
  document->clearLog();
  EXPECT_FALSE(document->validateAction("clearLog"));
  EXPECT_FALSE(document->validateAction("revertLogVisibleFieldsToDefault"));
}

TEST_F(SiteDocument, OptionsMenu) {
  const QList<VOOptionsMenuItem> items = document->optionsMenuItems();
  // Fatal on a mismatch, because the loop below indexes three items without checking.
  ASSERT_EQ(items.size(), 3);
  const QStringList expected[] = {{"Passwords", "Ctrl+Alt+P", "password"},
                                  {"Local Port", "Ctrl+Alt+L", "localport"},
                                  {"Router Port", "Ctrl+Alt+R", "nat"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(QStringList({items[i].title, items[i].shortcut, items[i].identifier}), expected[i]);
    EXPECT_FALSE(document->isActiveOptionSet(items[i].identifier));  // no check mark yet
  }
  // The same call adds the set and then removes it, so the menu item works as a switch and the
  // listed state is its check mark.
  document->toggleOptionSet("localport");
  EXPECT_TRUE(document->isActiveOptionSet("localport"));
  document->toggleOptionSet("localport");
  EXPECT_FALSE(document->isActiveOptionSet("localport"));
  document->toggleOptionSet("");  // an item without an identifier does nothing
  EXPECT_EQ(Identifiers(document->activeOptions()), QStringList({"rootfolder", "reach"}));
}

TEST_F(SiteDocument, BrowseOpensOnlyWebAndMailURLs) {
  QList<QUrl> opened;
  // The opener is static and so shared by all documents. It captures a local list by reference and
  // must be replaced before this test returns. Returning true reports that the URL was opened.
  VODocument::setURLOpener([&](const QUrl& url) {
    opened.append(url);
    return true;
  });
  struct Case {
    const char* fileServer;
    bool opens;
  };
  // The scheme decides, in either case of letters: "HTTPS" opens like "http". A relative path has
  // no scheme and is refused.
  const Case cases[] = {
      {"http://localhost:50123/", true},   {"HTTPS://example.test/", true}, {"mailto:a@example.test", true},
      {"file:///etc/passwd", false},       {"javascript:alert(1)", false},  {"smb://host/share", false},
      {"/relative/path", false},           {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileServer);
    VODocument d;
    d.setFileServer(c.fileServer);
    opened.clear();
    d.browse();
    EXPECT_EQ(opened.size(), c.opens ? 1 : 0);
    auto refused = d.activityController()->activity("activity.browse", "browse");
    EXPECT_EQ(bool(refused), !c.opens && *c.fileServer);
    if (refused) {
      EXPECT_TRUE(refused->state().isError());
    }
  }
  // Ends the use of the lambda, whose captured list goes away with this test.
  VODocument::setURLOpener(nullptr);
}

TEST_F(SiteDocument, ServingFollowsThePublishedURL) {
  QSignalSpy serving(document.get(), &VODocument::servingChanged);
  QSignalSpy preventSleep(document.get(), &VODocument::preventSleepChanged);
  document->setFileServer("http://localhost:1/");
  // Moving from one URL to another keeps the site served, so this call must not signal.
  document->setFileServer("http://localhost:2/");
  EXPECT_TRUE(document->serving());
  EXPECT_TRUE(document->preventSleep());
  document->setFileServer(QString());
  EXPECT_FALSE(document->serving());
  // Two signals for three calls: one when the first URL appears and one when the URL is cleared.
  EXPECT_EQ(serving.count(), 2);
  EXPECT_EQ(preventSleep.count(), 2);
}

TEST_F(SiteDocument, LogAndItsColumns) {
  // With room for two entries, adding the third pushes out the oldest.
  document->setLogMaximum(2);
  auto first = Entry(200), second = Entry(201), third = Entry(202);
  for (const auto& entry : {first, second, third}) document->addLogEntry(entry);
  EXPECT_EQ(document->log(), VOLogEntryList({second, third}));
  // The specifier is the zero-based position in the current log: after the drop, the third entry
  // is at 1.
  EXPECT_EQ(third->objectSpecifier(), 1);
  // An entry that was dropped must no longer refer to the document as its container.
  EXPECT_EQ(first->scriptingContainer(), nullptr);

  struct Case {
    const char* key;
    QVariant value;
    bool accepted;
    bool shown;
  };
  // The rows run in order on one document, so the second hides the column the first one showed. An
  // invalid value counts as hidden, the number 1 as shown. Unknown columns and keys without the
  // prefix are rejected.
  const Case cases[] = {
      {"logVisibleField_dynamic_scheme", true, true, true},
      {"logVisibleField_dynamic_scheme", QVariant(), true, false},
      {"logVisibleField_dynamic_host", 1, true, true},
      {"logVisibleField_dynamic_host", QVariant::fromValue(QUrl("x")), true, false},  // no flag: hidden
      {"logVisibleField_dynamic_nonsense", true, false, false},
      {"somethingElse", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(document->setValueForUndefinedKey(c.value, c.key), c.accepted);
    const QVariant shown = document->valueForUndefinedKey(c.key);
    // A rejected key must also read back as an invalid value, which differs from a known column
    // that is hidden and reads as false.
    EXPECT_EQ(shown.isValid(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(shown.toBool(), c.shown);
    }
  }
  // The field name is what follows the prefix, with its capital letter kept.
  EXPECT_EQ(VODocument::dynamicLogFieldForUndefinedKey("logVisibleField_dynamic_userAgent"), "userAgent");
}

TEST_F(SiteDocument, AReadDocumentHasNothingToUndo) {
  document->addActiveOptionSet("nat", {{"port", 8080}});
  document->setLogMaximum(5);
  // Closes the changes of the source document before it is written out.
  EndTurn();
  const QByteArray data = VODocumentFile::dataOfType(*document, "site");

  VODocument read;
  RecordingLink recording;
  read.setServiceLink(&recording);
  foundation::Error error;
  ASSERT_TRUE(VODocumentFile::readFromData(read, data, "site", VODocument::RegisteredDefaults(), &error))
      << error.text().toStdString();
  // Reading may have posted work to the event loop. It runs first, so an undo step registered late
  // would be caught by the checks below.
  EndTurn();
  EXPECT_EQ(Identifiers(read.activeOptions()), QStringList({"rootfolder", "reach", "nat"}));
  EXPECT_EQ(read.natSet()->port(), 8080u);
  EXPECT_EQ(read.logMaximum(), 5);
  // Reading sets the same properties a user would change, yet it must leave no undo step and count
  // as no unsaved change.
  EXPECT_FALSE(read.undoManager()->canUndo());
  EXPECT_EQ(read.undoManager()->changesSinceSave(), 0);
}

TEST_F(SiteDocument, ExportTakesTheSiteFolderName) {
  QTemporaryDir parent;
  // The dot makes the last part look like a file suffix, so the test shows that the proposed name
  // uses only "Holiday", followed by a space.
  const QString folder = parent.filePath("Holiday.pictures");
  ASSERT_TRUE(QDir().mkpath(folder));
  document->rootFolderSet()->setPath(QUrl::fromLocalFile(folder));
  // Export is available only while the log has an entry, as the validation table shows.
  document->addLogEntry(Entry());
  VOLogExport exporting = document->exportLog();
  EXPECT_TRUE(exporting.proposedFileName().startsWith("Holiday "));
  EXPECT_TRUE(document->activityController()->activity("activity.export.log", "log"));
  // The test picks no destination, so the export it began is called off here.
  exporting.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  // Must exist before the tests run, because ending a turn processes this application's events.
  QCoreApplication application(argc, argv);
  // The user defaults live in a folder of the test's own.
  QTemporaryDir configuration;
  // Set before any test runs, so that no document reads or writes the real user's settings. The
  // folder is removed when main returns, after all tests are done.
  qputenv("XDG_CONFIG_HOME", configuration.path().toUtf8());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

