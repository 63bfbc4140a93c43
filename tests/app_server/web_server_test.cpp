// The link's parts without a real service: the task's reading of the service's lines, its
// request queue against a responder of the test's own, the state as the application reads
// it, and the document's posting and state fetching with answers the responder chooses.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <thread>

#include "../foundation/event_loop.hpp"
#include "VODocument.hpp"
#include "VOServerState.hpp"
#include "VOWebServer.hpp"
#include "foundation/localized_string.hpp"
#include "responder.hpp"

// Exercises a web server task, a state parser and a document inside one process, by handing them
// service lines directly and letting their requests go to a local responder. The first tests use a
// bare task or plain bytes; the document tests give the task the responder's port first and attach
// it to the document later, so each test can choose its answers before anything is asked. Much of
// the work finishes in later event-loop turns, so checks follow either a finished turn or a wait
// for a condition. A short wait that is expected to fail shows that something does not happen.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Keeps the lines that the task passes on, so a test can tell a line the task used up itself from
// one it left to its delegate.
class LineDelegate : public VeskTaskDelegate {
 public:
  void taskDidReceiveStandardOut(VeskTask*, const QByteArray& line) override { lines.append(line); }
  QList<QByteArray> lines;
};

// Builds the announcement from which the task learns its port, line end included: 8080 gives
// "[service] port:8080\n".
QByteArray PortLine(quint16 port) { return "[service] port:" + QByteArray::number(port) + "\n"; }

TEST(WebServer, ReadsOnlyAUsablePortFromItsServiceLines) {
  struct Case {
    QByteArray line;
    qint64 port;
    bool reachesDelegate;
  };
  // A tag followed by a space marks a line as the task's own, so it is kept from the delegate even
  // when its port is unusable; without that space it is passed on. The large values would look
  // usable if narrowed: 70000 becomes 4464 in 16 bits, and 18446744073709551617 is 2^64 + 1, which
  // becomes 1 in 64 bits.
  const Case cases[] = {
      {"[service] port:8080\n", 8080, false},
      {"[service]  port :  443 \n", 443, false},
      {"[service] port:0\n", 0, false},
      {"[service] port:70000\n", 0, false},
      {"[service] port:-5\n", 0, false},
      {"[service] port:abc\n", 0, false},
      {"[service] port:18446744073709551617\n", 0, false},
      {"[service] pid:1234\n", 0, false},
      {"[service] env:port=80\n", 0, false},
      {"[service] no colon here\n", 0, false},
      {"[service]port:8080\n", 0, true},
      {"[state] change\n", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    // Each case has a fresh task, so a port accepted in one case cannot pass for the result of the
    // next.
    auto server = VOWebServer::make();
    auto delegate = std::make_shared<LineDelegate>();
    server->setDelegate(delegate);
    server->didReceiveStandardOut(c.line);
    EndTurn();
    EXPECT_EQ(server->administratorPort(), c.port);
    // Port 0 stands for no port, and the URL must then be empty rather than name port 0.
    EXPECT_EQ(server->administratorURL(), c.port ? QUrl(QStringLiteral("http://localhost:%1").arg(c.port)) : QUrl());
    EXPECT_EQ(delegate->lines.size(), c.reachesDelegate ? 1 : 0);
  }
}

TEST(WebServer, RequestsWaitForThePortThenCarryTheTaskToken) {
  Responder responder;
  auto server = VOWebServer::make();
  QSignalSpy urlChanges(server.get(), &VOWebServer::administratorURLChanged);
  QList<int> statuses;
  // Both requests are made before the task knows a port, so they have to be held and sent later.
  server->requestPath("/api/state", [&](const VOWebServer::Response& r) { statuses.append(r.statusCode); });
  server->sendJSON(QVariantMap{{"enabled", 1}, {"port", 8080}, {"users", QVariantMap{{"a", "0f"}}}}, "/api/localport",
                   [&](const VOWebServer::Response& r) { statuses.append(r.statusCode); });
  // The event loop runs for a while here, which gives a request sent too early the time to show
  // up.
  EXPECT_FALSE(WaitFor([&] { return !responder.requests.isEmpty(); }, 100));

  server->didReceiveStandardOut(PortLine(responder.port()));
  // The wait is for both callbacks, not for the arrival of the requests, because the statuses are
  // known only once the answers are back.
  ASSERT_TRUE(WaitFor([&] { return statuses.size() == 2; }));
  EXPECT_EQ(statuses, QList<int>({200, 200}));
  EXPECT_EQ(urlChanges.count(), 1);
  ASSERT_EQ(responder.requests.size(), 2);
  // The two requests may arrive in either order, so the method decides which expectations apply.
  for (const RecordedRequest& request : responder.requests) {
    SCOPED_TRACE(request.method.toStdString());
    EXPECT_TRUE(request.headers.value("user-agent").contains('-'));
    EXPECT_FALSE(request.headers.contains("accept"));
    if (request.method == "GET") {
      EXPECT_EQ(request.path, "/api/state");
      // Only the request that sends data carries the token and a content type; the plain fetch
      // must have neither.
      EXPECT_FALSE(request.headers.contains("authorization"));
      EXPECT_FALSE(request.headers.contains("content-type"));
    } else {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, "/api/localport");
      // The token is the task's own identifier, written in upper case and without braces. The
      // comparison is exact, so a change of letter case would fail here.
      EXPECT_EQ(request.headers.value("authorization"),
                "Bearer " + server->identifier().toString(QUuid::WithoutBraces).toUpper().toLatin1());
      EXPECT_EQ(request.headers.value("content-type"), "application/json");
      // Comparing parsed objects leaves the order of keys and the spacing of the body free.
      EXPECT_EQ(QJsonDocument::fromJson(request.body).object(),
                QJsonObject({{"enabled", 1}, {"port", 8080}, {"users", QJsonObject{{"a", "0f"}}}}));
    }
  }
}

TEST(WebServer, AnEndedServiceFailsEveryRequestAtOnce) {
  auto server = VOWebServer::make();
  QSignalSpy ends(server.get(), &VOWebServer::serviceDidEnd);
  // Shared by both requests of this test: entry 0 belongs to the one that was waiting, entry 1 to
  // the one made after the end.
  QList<foundation::Error> errors;
  auto record = [&](const VOWebServer::Response& r) { errors.append(r.error); };
  server->requestPath("/api/state", record);  // waits for a port that never comes

  server->didTerminateProcess(4242, 9);
  EndTurn();
  ASSERT_EQ(ends.count(), 1);
  // The second argument of the termination call comes out as the signal's first.
  EXPECT_EQ(ends.at(0).at(0).toLongLong(), 9);
  // The waiting request's callback is allowed one more turn after the signal that reports the end.
  EndTurn();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].domain(), VOWebServer::kErrorDomain);
  EXPECT_EQ(errors[0].code(), VOWebServer::kErrorEnded);

  // Later requests fail in the next turn; a port reported late changes nothing.
  server->didReceiveStandardOut(PortLine(8080));
  server->sendJSON(QVariantMap{{"enabled", 1}}, "/api/reach", record);
  EndTurn();
  EndTurn();
  ASSERT_EQ(errors.size(), 2);
  EXPECT_EQ(errors[1].code(), VOWebServer::kErrorEnded);
  EXPECT_EQ(server->administratorPort(), 0);
  EXPECT_TRUE(server->hasEnded());
  EXPECT_EQ(ends.count(), 1);
}

TEST(WebServer, AValueJSONCannotHoldSendsNothing) {
  auto server = VOWebServer::make();
  // With a port set, the request has nothing to wait for, so the error can come only from the
  // value. The callback must run inside the call, since the error is read without another turn.
  server->setAdministratorPort(1);
  foundation::Error error;
  server->sendJSON(QVariantMap{{"path", QUrl("file:///x")}}, "/api/rootfolder",
                   [&](const VOWebServer::Response& r) { error = r.error; });
  EXPECT_EQ(error.code(), VOWebServer::kErrorEncoding);  // at once, on this thread
}

// An empty cause is the default, and the parsed text is then the message alone, without brackets.
protobuf::StateError StateError(const char* option, const char* message, const char* cause = "") {
  protobuf::StateError error;
  error.set_option(option);
  error.set_message(message);
  error.set_cause(cause);
  return error;
}

TEST(ServerState, PublishedURLAndErrorsByOption) {
  protobuf::StateSnapshot snapshot;
  snapshot.set_name("ostrel");
  (*snapshot.mutable_values())["url"] = "http://localhost:8080/";
  *snapshot.add_errors() = StateError("port", "not read: the root's own");
  protobuf::StateSnapshot& server = (*snapshot.mutable_children())["server"];
  *server.add_errors() = StateError("port", "Port in use", "bind: address already in use");
  *server.add_errors() = StateError("path", "first");
  *server.add_errors() = StateError("path", "second");
  *server.add_errors() = StateError("", "general");
  *(*snapshot.mutable_children())["nat"].add_errors() = StateError("port", "not read: another child's");

  auto state = VOServerState::parseFromData(QByteArray::fromStdString(snapshot.SerializeAsString()));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->fileServerURL(), "http://localhost:8080/");
  // A cause is added in brackets after its message, errors of one option keep their order, and an
  // error without an option is filed under the empty key. Only the child named "server"
  // contributes, so "port" has one text although three errors name it.
  const QMap<QString, QStringList> expected{
      {"port", {"Port in use (bind: address already in use)"}}, {"path", {"first", "second"}}, {"", {"general"}}};
  EXPECT_EQ(state->optionErrors(), expected);

  protobuf::StateSnapshot empty;
  (*empty.mutable_values())["url"] = "";
  auto nothing = VOServerState::parseFromData(QByteArray::fromStdString(empty.SerializeAsString()));
  ASSERT_TRUE(nothing);
  // An empty URL in the snapshot is read as a null string, which is stricter than being empty.
  EXPECT_TRUE(nothing->fileServerURL().isNull());
  EXPECT_TRUE(nothing->optionErrors().isEmpty());

  foundation::Error error;
  // Every byte has its continuation bit set, so the first number of the message never ends and
  // parsing has to fail.
  EXPECT_FALSE(VOServerState::parseFromData("\xff\xff\xff", &error));
  EXPECT_TRUE(error);
}

// A document whose task talks to the responder.
class DocumentLink : public ::testing::Test {
 protected:
  // The port is set before the task is attached, so the document's first requests do not wait for
  // a service line.
  void SetUp() override {
    server->setAdministratorPort(responder.port());
    EndTurn();
  }
  void connectService() { document.setWebServer(server); }
  // Returns copies in order of arrival, so a result stays as it was while further requests are
  // recorded.
  QList<RecordedRequest> requestsTo(const QByteArray& path) const {
    QList<RecordedRequest> found;
    for (const RecordedRequest& request : responder.requests)
      if (request.path == path) found.append(request);
    return found;
  }

  // Members are destroyed in reverse order: the document goes first, then this reference to the
  // task, and the responder last.
  Responder responder;
  std::shared_ptr<VOWebServer> server = VOWebServer::make();
  VODocument document;
};

TEST_F(DocumentLink, PostsOfOneSetNeverOvertakeEachOther) {
  responder.answer = [](const RecordedRequest&) { return CannedAnswer{200, {}, "text/plain", 20}; };
  connectService();
  // The hidden set and the listed ones, and the state.
  ASSERT_TRUE(WaitFor([&] { return responder.requests.size() == 4; }));
  QSet<QByteArray> first;
  for (const RecordedRequest& request : responder.requests) first.insert(request.path);
  // A set is compared because the order of arrival is free. The local port is not among the first
  // posts, so the ones examined below come from the changes made next.
  EXPECT_EQ(first, QSet<QByteArray>({"/api/ostrel", "/api/rootfolder", "/api/reach", "/api/state"}));

  // All fifty changes happen without a turn between them, so they pile up behind the first post.
  for (int port = 10001; port <= 10050; ++port) document.localPortSet()->setPort(port);
  ASSERT_TRUE(WaitFor([&] {
    const auto posts = requestsTo("/api/localport");
    return !posts.isEmpty() && QJsonDocument::fromJson(posts.last().body).object().value("port").toInt() == 10050 &&
           responder.answered == responder.requests.size();
  }));
  // The highest number of posts to this path that were open together; 1 means that each waited for
  // the one before.
  EXPECT_EQ(responder.mostUnderWay.value("/api/localport"), 1);
  int previous = 0;
  for (const RecordedRequest& post : requestsTo("/api/localport")) {
    const int port = QJsonDocument::fromJson(post.body).object().value("port").toInt();
    // Ports in between may be skipped, but none may repeat or arrive after a later one. Starting
    // from 0 lets the first post pass whatever its port.
    EXPECT_GT(port, previous);
    previous = port;
  }
  EXPECT_TRUE(document.localPortSet()->apiErrors().isEmpty());
}

TEST_F(DocumentLink, OneStateFetchAtATime) {
  responder.answer = [](const RecordedRequest&) { return CannedAnswer{200, {}, "application/x-protobuf", 20}; };
  connectService();
  for (int i = 0; i < 10; ++i) document.refreshServiceState();
  // Attaching starts one fetch, and the ten refreshes made meanwhile are merged into one more: two
  // in all, not eleven.
  ASSERT_TRUE(
      WaitFor([&] { return requestsTo("/api/state").size() == 2 && responder.answered == responder.requests.size(); }));
  EXPECT_FALSE(WaitFor([&] { return requestsTo("/api/state").size() > 2; }, 100));
  EXPECT_EQ(responder.mostUnderWay.value("/api/state"), 1);
}

TEST_F(DocumentLink, RefusedOptionsBecomeTheSetsErrors) {
  const QString refusal = foundation::LocalizedString(QStringLiteral("activity.send.error"));
  struct Case {
    int status;
    QByteArray body;
    QStringList apiErrors;
  };
  // A readable body of a refusal becomes the error text without its line end; an empty body, or
  // one that is not UTF-8 (0xff never occurs there), gives the general text instead. 299 is the
  // last status that counts as success. The successes that follow a refusal also show that old
  // errors are removed.
  const Case cases[] = {
      {400, "Port must be between 0 and 65535.\n", {"Port must be between 0 and 65535."}},
      {200, "", {}},
      {500, "", {refusal}},
      {409, "\xff\xfe not text", {refusal}},
      {299, "fine", {}},
  };
  // The responder reads this variable at each request, so assigning to it changes the next answer
  // for the local port; other paths get the default answer.
  CannedAnswer current;
  responder.answer = [&](const RecordedRequest& request) {
    return request.path == "/api/localport" ? current : CannedAnswer();
  };
  connectService();
  document.localPortSet()->setPort(2000);
  // The first posts must be finished before the cases start, or one of them could take an answer
  // meant for a case.
  ASSERT_TRUE(WaitFor([&] {
    return !document.activityController()->activity("activity.send", "localport") &&
           responder.answered == responder.requests.size();
  }));
  int port = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    current = CannedAnswer{c.status, c.body};
    // The port differs each time (2001 for the first case), so there is always a change to post.
    document.localPortSet()->setPort(++port);
    std::shared_ptr<VeskActivity> activity;
    ASSERT_TRUE(WaitFor([&] {
      activity = document.activityController()->activity("activity.send", "localport");
      const bool done = c.status > 299 ? activity && activity->state().isError() : !activity;
      return done && document.localPortSet()->apiErrors() == c.apiErrors;
    }));
    // After a success the activity is gone and the pointer is null; only a refusal leaves a
    // message to compare.
    if (activity) {
      EXPECT_TRUE(activity->state().message().contains(c.apiErrors.value(0)));
    }
  }
}

TEST_F(DocumentLink, OnlyAGoodStateChangesWhatTheDocumentShows) {
  protobuf::StateSnapshot snapshot;
  (*snapshot.mutable_values())["url"] = "http://localhost:8080/";
  *(*snapshot.mutable_children())["server"].add_errors() = StateError("port", "Port in use");
  *(*snapshot.mutable_children())["server"].add_errors() = StateError("server", "shown nowhere");
  protobuf::StateSnapshot cleared;
  (*cleared.mutable_values())["url"] = "";

  CannedAnswer current{200, QByteArray::fromStdString(snapshot.SerializeAsString()), "application/x-protobuf"};
  responder.answer = [&](const RecordedRequest&) { return current; };
  // Set before the first fetch, this error has no counterpart in the snapshot, so a good state has
  // to remove it.
  document.rootFolderSet()->setStateErrors({"stale"});
  connectService();
  ASSERT_TRUE(WaitFor([&] { return document.serving(); }));
  EXPECT_EQ(document.fileServer(), "http://localhost:8080/");
  EXPECT_EQ(document.localPortSet()->stateErrors(), QStringList({"Port in use"}));
  EXPECT_TRUE(document.rootFolderSet()->stateErrors().isEmpty());

  // The first answer has a valid body that would clear the URL, so its status alone must keep it
  // from being used. The second has a good status and a body that cannot be parsed.
  for (const CannedAnswer& bad : {CannedAnswer{503, QByteArray::fromStdString(cleared.SerializeAsString())},
                                  CannedAnswer{200, "\xff\xff\xff not a snapshot"}}) {
    current = bad;
    const qsizetype before = requestsTo("/api/state").size();
    document.refreshServiceState();
    // The count of requests makes the wait depend on a new fetch, not just on an activity that
    // shows an error.
    ASSERT_TRUE(WaitFor([&] {
      auto activity = document.activityController()->activity("activity.state", "document");
      return requestsTo("/api/state").size() > before && activity && activity->state().isError();
    }));
    EXPECT_EQ(document.fileServer(), "http://localhost:8080/");
    EXPECT_EQ(document.localPortSet()->stateErrors(), QStringList({"Port in use"}));
  }

  current = CannedAnswer{200, QByteArray::fromStdString(cleared.SerializeAsString()), "application/x-protobuf"};
  // Watching starts while the document is serving, so the single change counted below is the one
  // caused by the empty URL.
  QSignalSpy sleep(&document, &VODocument::preventSleepChanged);
  document.refreshServiceState();
  ASSERT_TRUE(WaitFor([&] { return !document.serving(); }));
  EXPECT_FALSE(document.preventSleep());
  EXPECT_EQ(sleep.count(), 1);
  EXPECT_TRUE(document.localPortSet()->stateErrors().isEmpty());
}

TEST_F(DocumentLink, TheServicesLinesReachTheLogAndTheState) {
  auto delegate = document.taskDelegate();
  protobuf::LogEntry message;
  message.set_status(404);
  message.set_path("/missing.html");
  // Base64 keeps the serialized bytes free of line ends, which would otherwise split the record.
  const QByteArray record = "[log]" + QByteArray::fromStdString(message.SerializeAsString()).toBase64() + "\n";

  delegate->taskDidReceiveStandardOut(server.get(), record);
  delegate->taskDidReceiveStandardOut(server.get(), "[admin] http://localhost:1\n");
  delegate->taskDidReceiveStandardOut(server.get(), "untagged diagnostic line\n");
  ASSERT_TRUE(WaitFor([&] { return document.log().size() == 1; }));
  EXPECT_EQ(document.log()[0]->path(), "/missing.html");
  EXPECT_EQ(document.log()[0]->status(), 404);

  delegate->taskDidReceiveStandardOut(server.get(), "[log]not base64!\n");
  ASSERT_TRUE(WaitFor([&] { return document.requestLog().undecodableEntries() == 1; }));
  // With a maximum of 0 new lines are dropped before they count: neither the valid record nor the
  // malformed one changes a number, while the entry already in the log stays.
  document.setLogMaximum(0);
  delegate->taskDidReceiveStandardOut(server.get(), record);
  delegate->taskDidReceiveStandardOut(server.get(), "[log]not base64 either\n");
  EndTurn();
  EXPECT_EQ(document.log().size(), 1);
  EXPECT_EQ(document.requestLog().undecodableEntries(), 1);

  // Any "[state]" line asks for the state; without a task nothing is asked.
  delegate->taskDidReceiveStandardOut(server.get(), "[state] change\n");
  EndTurn();
  EXPECT_TRUE(responder.requests.isEmpty());
  connectService();
  // Both conditions are needed, since zero answered of zero requests would also be equal.
  ASSERT_TRUE(
      WaitFor([&] { return responder.answered == responder.requests.size() && !responder.requests.isEmpty(); }));
  const QDateTime before = document.stateLastModified();
  const qsizetype asked = requestsTo("/api/state").size();
  delegate->taskDidReceiveStandardOut(server.get(), "[state]\n");
  ASSERT_TRUE(WaitFor([&] { return requestsTo("/api/state").size() == asked + 1; }));
  EXPECT_GE(document.stateLastModified(), before);
}


// A steady flow of "[log]" lines, from the reader thread as the task runner gives them:
// the main thread takes the decoded entries in a few batches, not once per line or per
// event-loop turn, every entry reaches the log in order, the last ones without waiting for
// more lines, and a line after the flow arrives on its own.
TEST_F(DocumentLink, AFlowOfLogLinesReachesTheLogInAFewBatches) {
  document.setLogMaximum(1000);
  auto delegate = document.taskDelegate();
  auto record = [](int i) {
    protobuf::LogEntry message;
    message.set_status(200);
    message.set_path("/" + std::to_string(i));
    return "[log]" + QByteArray::fromStdString(message.SerializeAsString()).toBase64() + "\n";
  };
  // Counts batches, not entries: a signal that only reports removed entries adds nothing.
  int insertions = 0;
  QObject::connect(&document.requestLog(), &VOLog::logChanged, &document,
                   [&](const VOLogEntryList&, const VOLogEntryList& added, const foundation::ListChange&) {
                     if (!added.isEmpty()) ++insertions;
                   });

  constexpr int kRounds = 50, kLinesPerRound = 100;
  // Written by the reader thread and read by the main thread's wait, hence atomic.
  std::atomic<bool> fed = false;
  const auto started = std::chrono::steady_clock::now();
  std::thread reader([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kLinesPerRound; ++i) delegate->taskDidReceiveStandardOut(server.get(), record(round * kLinesPerRound + i));
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    fed = true;
  });
  const QString last = QStringLiteral("/") + QString::number(kRounds * kLinesPerRound - 1);
  // The log is checked for being empty first, because an empty list has no last entry to ask for.
  const bool complete = WaitFor(
      [&] { return fed && !document.requestLog().isEmpty() && document.log().last()->path() == last; }, 30000);
  // Joined before the assertion, which returns from the test on failure; destroying a thread that
  // is still joinable ends the program.
  reader.join();
  ASSERT_TRUE(complete);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // At most one batch per full interval, plus one for the start. If the interval were 100 ms, a
  // flow of 450 ms would allow 4 + 1 = 5 batches.
  EXPECT_LE(insertions, elapsed / VODocument::kLogHandOverInterval + 1);
  const VOLogEntryList log = document.log();
  ASSERT_EQ(log.size(), 1000);
  // Of 5000 lines the log keeps the last 1000, so row 0 is "/4000" and row 999 is "/4999".
  for (int i = 0; i < log.size(); ++i) {
    ASSERT_EQ(log[i]->path(), QStringLiteral("/") + QString::number(kRounds * kLinesPerRound - 1000 + i));
  }

  // No line follows this one, so it must reach the log without another line to push it along.
  std::thread([&] { delegate->taskDidReceiveStandardOut(server.get(), record(-1)); }).join();
  ASSERT_TRUE(WaitFor([&] { return document.log().last()->path() == QStringLiteral("/-1"); }, 30000));
}

}  // namespace

// The application object has to exist before any test runs an event loop. The configuration
// directory is replaced before the tests start, so they do not touch the user's settings, and the
// temporary one is removed when main returns.
int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QTemporaryDir configuration;
  qputenv("XDG_CONFIG_HOME", configuration.path().toUtf8());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
