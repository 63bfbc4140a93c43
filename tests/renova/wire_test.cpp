// The protocols' wire form at its edges: calls with arguments of the wrong form never reach
// the serving object, and replies of the wrong form reach the caller's error handler.
#include "Renova/RVIsolatedProtocols.hpp"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QTemporaryDir>
#include <atomic>
#include <mutex>

#include "ipc/listener.hpp"

namespace {

// Implements both protocols in one object so that a test can tell which side was reached: download
// calls raise `calls`, service notifications raise `callbacks`. The counters are atomic because
// the test thread reads them while connection handlers may still be raising them.
class CountingService final : public RVIsolatedDownloadProtocol, public RVIsolatedServiceProtocol {
 public:
  std::atomic<int> calls = 0;
  std::atomic<int> callbacks = 0;
  void dataWithContentsOfRequest(const RVURLRequest&, const QUuid&, DataReply withReply) override {
    // Counts before replying: once the reply is out, the waiting caller may go on and compare the
    // counter.
    ++calls;
    withReply(QByteArray(), {});
  }
  void fileWithContentsOfRequest(const RVURLRequest&, const QUuid&, FileReply withReply) override {
    ++calls;
    withReply(process::UniqueFd(), QString(), {});
  }
  void cancelDownloadWithIdentifier(const QUuid&) override { ++calls; }
  void serviceDidBeginTaskWithIdentifier(const QUuid&) override { ++callbacks; }
  void serviceDidUpdateTaskWithIdentifierCompleting(const QUuid&, qint64, qint64) override { ++callbacks; }
  void serviceDidUpdateTaskWithIdentifierMessage(const QUuid&, const QString&) override { ++callbacks; }
  void serviceDidUpdateTaskWithIdentifierDetail(const QUuid&, const QString&) override { ++callbacks; }
  void serviceDidEndTaskWithIdentifier(const QUuid&) override { ++callbacks; }
};

class WireTest : public testing::Test {
 protected:
  // The delegate is set before the listener is resumed, and the client connects only after that,
  // so the connection meets a complete set of handlers.
  void SetUp() override {
    path_ = folder_.filePath("wire.sock");
    listener_ = ipc::Listener::ListenOnPath(path_, {});
    ASSERT_TRUE(listener_);
    listener_->SetDelegate([this](const std::shared_ptr<ipc::Connection>& connection) {
      // The casts choose the protocol: CountingService derives from both, so its own pointer type
      // would not say which one is meant.
      RVIsolatedWire::Export(*connection, std::static_pointer_cast<RVIsolatedDownloadProtocol>(service_));
      RVIsolatedWire::Export(*connection, std::weak_ptr<RVIsolatedServiceProtocol>(service_));
      // A serving end that answers in a form no reply of the protocol has.
      connection->Export(RVIsolatedWire::kParseSelector, [](ipc::Message&, ipc::Reply reply) {
        reply.Send(ipc::Message(QCborArray{42, "not an error"}));
      });
      // Resumed only after all three exports, so that no message is taken before its handler
      // exists.
      connection->Resume();
      // The delegate may run on another thread than the test, so this list is filled and, in
      // TearDown, walked under the same mutex.
      std::lock_guard lock(mutex_);
      accepted_.push_back(connection);
      return true;
    });
    listener_->Resume();
    client_ = ipc::Connection::ToPath(path_);
    client_->Resume();
  }
  void TearDown() override {
    client_->Invalidate();
    std::lock_guard lock(mutex_);
    for (auto& connection : accepted_) connection->Invalidate();
  }

  // Declared first and so destroyed last: the directory holding the socket outlives the listener
  // and connection members.
  QTemporaryDir folder_;
  QString path_;
  std::shared_ptr<CountingService> service_ = std::make_shared<CountingService>();
  std::shared_ptr<ipc::Listener> listener_;
  std::shared_ptr<ipc::Connection> client_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ipc::Connection>> accepted_;
};

TEST_F(WireTest, CallsOfTheWrongFormNeverReachTheService) {
  const QCborValue uuid(QUuid::createUuid());
  // Builds a request map that is valid by default, so a case spoils just the part it passes. An
  // undefined value, which is what `QCborValue()` gives, leaves its key out instead of storing it.
  auto request = [](QCborValue url, QCborValue policy = 1, QCborValue timeout = 30.0) {
    QCborMap map;
    map.insert(QStringLiteral("url"), url);
    if (!policy.isUndefined()) map.insert(QStringLiteral("cachePolicy"), policy);
    if (!timeout.isUndefined()) map.insert(QStringLiteral("timeoutInterval"), timeout);
    return QCborValue(map);
  };
  const QCborValue good_url(QUrl("https://updates.example.invalid/feed.xml"));
  struct Case {
    const char* name;
    QCborArray arguments;
  };
  const Case refused[] = {
      {"no arguments", {}},
      {"url as text", {request("https://updates.example.invalid/feed.xml"), uuid}},
      {"identifier as text", {request(good_url), QUuid::createUuid().toString()}},
      {"null identifier", {request(good_url), QCborValue(QUuid())}},
      {"cache policy as a floating-point number", {request(good_url, 1.0), uuid}},
      {"negative time-out", {request(good_url, 1, -5.0), uuid}},
      {"request as an array", {QCborArray{good_url}, uuid}},
  };
  for (const Case& c : refused) {
    // The synchronous call returns the refusal itself, so each case is settled before the next
    // begins. EINVAL marks arguments refused by form.
    foundation::Error error = client_->SendSync(RVIsolatedWire::kDataSelector, ipc::Message(c.arguments));
    EXPECT_EQ(error.code(), EINVAL) << c.name;
  }
  EXPECT_EQ(service_->calls, 0);
  // The shortest well-formed request: a URL alone.
  EXPECT_FALSE(client_->SendSync(RVIsolatedWire::kDataSelector,
                                 ipc::Message(QCborArray{request(good_url, QCborValue(), QCborValue()), uuid})));
  // The counter moves from 0 to 1, which also proves that the zero above was not due to a service
  // out of reach.
  EXPECT_EQ(service_->calls, 1);

  // Progress callbacks of the wrong form are dropped without an answer.
  for (const QCborArray& arguments : {QCborArray{uuid, 1.5, 10}, QCborArray{"uuid", 1, 10}, QCborArray{uuid, 1}}) {
    // The three lists fail in different ways: a fractional count, an identifier given as text, and
    // a missing last number.
    client_->Send(RVIsolatedWire::kDidUpdateCompletingSelector, ipc::Message(arguments));
  }
  client_->Send(RVIsolatedWire::kDidUpdateMessageSelector, ipc::Message(QCborArray{uuid, 7}));
  // The only well-formed notification of the five sent here, hence the expected count of 1.
  client_->Send(RVIsolatedWire::kDidBeginSelector, ipc::Message(QCborArray{uuid}));
  // A call behind them on the same connection: by its answer they have all been handled.
  ASSERT_FALSE(client_->SendSync(RVIsolatedWire::kDataSelector,
                                 ipc::Message(QCborArray{request(good_url), uuid})));
  EXPECT_EQ(service_->callbacks, 1);
}

TEST_F(WireTest, AReplyOfTheWrongFormGoesToTheErrorHandler) {
  foundation::Error error;
  bool replied = false;
  // The checks below follow without a wait, and both lambdas capture locals by reference, so the
  // call mode given here has to finish the call before parseData returns.
  RVIsolatedWire::ParseProxy proxy(client_, [&](const foundation::Error& e) { error = e; },
                                   RVIsolatedWire::CallMode{true, std::nullopt});
  proxy.parseData("feed", [&](const QList<RVFeedEntry>&, const foundation::Error&) { replied = true; });
  EXPECT_FALSE(replied);
  // A malformed reply is reported as EBADMSG, distinct from the EINVAL that malformed arguments
  // get. The reply callback must stay silent, so the caller hears of the failure once.
  EXPECT_EQ(error.code(), EBADMSG);
}

}  // namespace
