/*
 * Runs ipc connections over a real Unix socket in a temporary folder, with both ends in this one
 * process, so peer credentials can be compared with the process's own. The fixture's Listen sets
 * up and stores each accepted connection, while the client end sends calls to it. Outcomes arrive
 * through callbacks, which tests collect in a Log or in atomics and await with WaitFor. Handlers
 * are installed before Resume on both sides. Teardown ends the client, then the listener, then the
 * accepted connections.
 */
#include "ipc/connection.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCborArray>
#include <QCborMap>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "ipc/listener.hpp"

namespace {

using namespace std::chrono_literals;

// Polls the condition every 2 ms and returns false once the limit has passed. No lock is held
// around the call, so a condition that reads shared state has to lock for itself.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is looked at only after the condition has failed, so a condition that already
    // holds succeeds even with a limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Collects outcomes from connection queues.
struct Log {
  // Guards both lists, since callbacks may add entries while the test thread reads them.
  std::mutex mutex;
  std::vector<std::string> entries;
  std::vector<foundation::Error> errors;
  void Add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  void AddError(const foundation::Error& error) {
    std::lock_guard lock(mutex);
    errors.push_back(error);
    // Errors also go into the common list as "error <code>", so one comparison can cover the order
    // of replies and failures.
    entries.push_back("error " + std::to_string(error.code()));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex);
    // Returns a copy made under the lock, so the caller can compare it while callbacks keep
    // adding.
    return entries;
  }
  size_t Size() {
    std::lock_guard lock(mutex);
    return entries.size();
  }
};

// A listener on a socket path in a fresh folder; the server side of each connection exports
// what `configure` sets up.
class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    path_ = folder_.filePath("service.sock");
  }
  void TearDown() override {
    // Tests that only use the listener leave client_ empty.
    if (client_) client_->Invalidate();
    // First the listener: its end waits for a delegate call in progress, which takes mutex_.
    listener_.reset();
    // With the listener gone no delegate call can add to the list any more. Taking this lock
    // before the reset could deadlock with a delegate call waiting for it.
    std::lock_guard lock(mutex_);
    for (auto& connection : accepted_) connection->Invalidate();
  }

  // configure runs once for every accepted connection, so a reconnecting client finds the same
  // exports again. By default the peer check is empty.
  void Listen(std::function<void(ipc::Connection&)> configure, ipc::Listener::PeerCheck check = {}) {
    foundation::Error error;
    listener_ = ipc::Listener::ListenOnPath(path_, std::move(check), &error);
    ASSERT_TRUE(listener_) << error.text().toStdString();
    // configure is copied into the delegate because connections arrive after Listen has returned.
    listener_->SetDelegate([this, configure](const std::shared_ptr<ipc::Connection>& connection) {
      configure(*connection);
      // Resumed only after configure, so the exports are in place before the first message is
      // handled.
      connection->Resume();
      // The lock covers just the list, not configure or Resume. Returning true accepts the
      // connection.
      std::lock_guard lock(mutex_);
      accepted_.push_back(connection);
      return true;
    });
    // The delegate is set first, so no connection can arrive without one.
    listener_->Resume();
  }

  // Returns a connection that is already running. Tests that need exports or handlers on the
  // client build their own and store it in client_, so that TearDown still ends it.
  std::shared_ptr<ipc::Connection> Client() {
    client_ = ipc::Connection::ToPath(path_);
    client_->Resume();
    return client_;
  }

  // Waits for the connection with this index, counted in order of acceptance, and returns null if
  // it has not come within the limit of WaitFor.
  std::shared_ptr<ipc::Connection> Accepted(size_t index = 0) {
    WaitFor([&] {
      std::lock_guard lock(mutex_);
      return accepted_.size() > index;
    });
    std::lock_guard lock(mutex_);
    // Checked again because the wait may have timed out. The lock was released in between, but
    // during a test the list only grows, so an index that was valid stays valid.
    return accepted_.size() > index ? accepted_[index] : nullptr;
  }

  // Declared first and so destroyed last: the folder goes away only after the listener and the
  // connections that use the socket in it.
  QTemporaryDir folder_;
  QString path_;
  std::shared_ptr<ipc::Listener> listener_;
  std::shared_ptr<ipc::Connection> client_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ipc::Connection>> accepted_;
};

TEST_F(ConnectionTest, CallsWithRepliesOneWayCallsProgressAndDescriptors) {
  Log server_log;
  Listen([&](ipc::Connection& connection) {
    connection.Export("echo:withReply:", [&connection](ipc::Message& message, ipc::Reply reply) {
      // Progress back to the caller goes out before the reply.
      connection.Send("progress:", ipc::Message(QCborArray{message.arguments.at(0)}));
      reply.Send(ipc::Message(message.arguments));
    });
    connection.Export("note:", [&](ipc::Message& message, ipc::Reply reply) {
      server_log.Add("note " + message.arguments.at(0).toString().toStdString() +
                     (reply.expected() ? " wants reply" : " one-way"));
    });
    connection.Export("write:into:withReply:", [](ipc::Message& message, ipc::Reply reply) {
      // The second argument is the reference that AddDescriptor produced on the sending side.
      // Taking the descriptor moves its ownership here, and it is closed when the handler returns.
      process::UniqueFd fd = message.TakeDescriptor(message.arguments.at(1));
      QByteArray text = message.arguments.at(0).toByteArray();
      // Without a valid descriptor write is not called, and a short write counts as a failure too.
      bool wrote = fd && ::write(fd.get(), text.constData(), size_t(text.size())) == text.size();
      reply.Send(ipc::Message(QCborArray{wrote}));
    });
  });
  auto client = ipc::Connection::ToPath(path_);
  client_ = client;
  Log client_log;
  client->Export("progress:", [&](ipc::Message& message, ipc::Reply) {
    client_log.Add("progress " + message.arguments.at(0).toString().toStdString());
  });
  client->Resume();

  client->SendWithReply(
      "echo:withReply:", ipc::Message(QCborArray{"hello", 42}),
      [&](ipc::Message& reply) {
        client_log.Add("reply " + reply.arguments.at(0).toString().toStdString() + " " +
                       std::to_string(reply.arguments.at(1).toInteger()));
      },
      [&](const foundation::Error& error) { client_log.AddError(error); });
  client->Send("note:", ipc::Message(QCborArray{"n1"}));
  // Two entries are due at the client, progress and reply, and one at the server. The note has no
  // callback, so only the server log shows that it arrived.
  ASSERT_TRUE(WaitFor([&] { return client_log.Size() == 2 && server_log.Size() == 1; }));
  EXPECT_EQ(client_log.Entries(), (std::vector<std::string>{"progress hello", "reply hello 42"}));
  EXPECT_EQ(server_log.Entries(), std::vector<std::string>{"note n1 one-way"});

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  process::UniqueFd read_end(ends[0]);
  ipc::Message message;
  message.arguments.append(QByteArray("through the socket"));
  // The message takes over the write end and the test keeps the read end. The returned value has
  // to travel in the arguments, or the receiver could not tell which descriptor is meant.
  message.arguments.append(message.AddDescriptor(process::UniqueFd(ends[1])));
  ipc::Message reply;
  // SendSync returns an error object that is false on success; the answer itself comes back
  // through the last argument.
  ASSERT_FALSE(client->SendSync("write:into:withReply:", std::move(message), &reply));
  EXPECT_TRUE(reply.arguments.at(0).toBool());
  char buffer[64] = {};
  // The text is 18 bytes long. The buffer is zeroed beforehand, which ends the string for the
  // comparison below.
  ASSERT_EQ(::read(read_end.get(), buffer, sizeof buffer), 18);
  EXPECT_STREQ(buffer, "through the socket");

  auto peer = Accepted()->peerCredentials();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::getuid());
}

TEST_F(ConnectionTest, EveryCallGetsExactlyOneOutcome) {
  std::mutex held_mutex;
  std::vector<ipc::Reply> held;
  Listen([&](ipc::Connection& connection) {
    connection.Export("hold:withReply:", [&](ipc::Message&, ipc::Reply reply) {
      std::lock_guard lock(held_mutex);
      // Keeping a copy keeps the call open. Once the last copy is gone, the call counts as
      // dropped.
      held.push_back(reply);
    });
    // The reply is destroyed unused when the handler returns, and that alone must give the caller
    // an error.
    connection.Export("drop:withReply:", [](ipc::Message&, ipc::Reply) {});
    connection.Export("twice:withReply:", [](ipc::Message&, ipc::Reply reply) {
      // Only the first answer counts; the second must have no effect at the caller.
      reply.Send(ipc::Message(QCborArray{1}));
      reply.Send(ipc::Message(QCborArray{2}));
    });
  });
  auto client = Client();
  Log log;
  auto call = [&](const QString& selector) {
    client->SendWithReply(
        selector, ipc::Message(),
        [&, selector](ipc::Message& reply) {
          log.Add(selector.toStdString() + " reply " + std::to_string(reply.arguments.at(0).toInteger()));
        },
        [&, selector](const foundation::Error& error) {
          log.Add(selector.toStdString() + " error " + std::to_string(error.code()));
        });
  };
  call("twice:withReply:");
  call("drop:withReply:");
  call("unknown:withReply:");
  call("hold:withReply:");
  // Waiting for the held reply as well makes sure that the call has reached the server before the
  // connection is ended. The log is locked while held_mutex is held; no code takes the two in the
  // opposite order.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(held_mutex);
    return log.Size() == 3 && held.size() == 1;
  }));
  // The peer goes away while the held call waits: it fails with the interruption.
  Accepted()->Invalidate();
  ASSERT_TRUE(WaitFor([&] { return log.Size() == 4; }));
  // Leaves time for a surplus outcome, such as a second reply from "twice", to arrive and spoil
  // the list.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"twice:withReply: reply 1",
                                                     "drop:withReply: error " + std::to_string(ipc::kReplyDropped),
                                                     "unknown:withReply: error " + std::to_string(ipc::kUnknownSelector),
                                                     "hold:withReply: error " + std::to_string(ipc::kConnectionInterrupted)}));
  // The held copies are released only after the check, since dropping the last one is itself a way
  // to answer.
  std::lock_guard lock(held_mutex);
  held.clear();
}

TEST_F(ConnectionTest, InterruptionKeepsThePathConnectionUsableAndInvalidationEndsIt) {
  Listen([](ipc::Connection& connection) {
    connection.Export("ping:withReply:", [](ipc::Message&, ipc::Reply reply) { reply.Send(ipc::Message()); });
    connection.Export("hold:withReply:", [](ipc::Message&, ipc::Reply reply) {
      // Kept forever by a detached copy: only the end of the connection can answer it.
      static std::vector<ipc::Reply>* kept = new std::vector<ipc::Reply>;
      kept->push_back(reply);
    });
  });
  auto client = ipc::Connection::ToPath(path_);
  client_ = client;
  std::atomic<int> interruptions = 0, invalidations = 0;
  client->SetInterruptionHandler([&] { ++interruptions; });
  client->SetInvalidationHandler([&] { ++invalidations; });
  client->Resume();
  // This first call also makes sure that the server has accepted connection 0, which is ended
  // next.
  ASSERT_FALSE(client->SendSync("ping:withReply:", ipc::Message()));
  Accepted(0)->Invalidate();
  ASSERT_TRUE(WaitFor([&] { return interruptions == 1; }));
  EXPECT_FALSE(client->SendSync("ping:withReply:", ipc::Message())) << "reconnects after an interruption";

  Log log;
  client->SendWithReply(
      "hold:withReply:", ipc::Message(), [&](ipc::Message&) { log.Add("reply"); },
      [&](const foundation::Error& error) { log.AddError(error); });
  // Index 1 is the connection made by the second ping, after the interruption.
  ASSERT_TRUE(WaitFor([&] { return Accepted(1) != nullptr; }));
  std::this_thread::sleep_for(20ms);
  client->Invalidate();
  // Invalidate returns after the outstanding call failed and the handler ran.
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"error " + std::to_string(ipc::kConnectionInvalid)});
  // Ending the connection on purpose counts as an invalidation, not as another interruption.
  EXPECT_EQ(invalidations, 1);
  // A call made afterwards still gets its one outcome; the handlers stay silent.
  EXPECT_EQ(client->SendSync("ping:withReply:", ipc::Message()).code(), ipc::kConnectionInvalid);
  client->Send("ping:withReply:", ipc::Message(), [&](const foundation::Error& error) { log.AddError(error); });
  // The second entry belongs to this late call; the first came from the held one.
  ASSERT_TRUE(WaitFor([&] { return log.Size() == 2; }));
  EXPECT_EQ(invalidations, 1);
  EXPECT_EQ(interruptions, 1);
}

TEST_F(ConnectionTest, RejectedPeersAreClosedBeforeTheDelegateSeesThem) {
  std::atomic<int> checked = 0;
  std::optional<ipc::PeerCredentials> seen;
  Listen([](ipc::Connection&) { ADD_FAILURE() << "the delegate saw a rejected peer"; },
         [&](const ipc::PeerCredentials& peer) {
           // Stored before the atomic counter is raised, so a test that has read the count of 1
           // may read seen without a lock.
           seen = peer;
           ++checked;
           return false;
         });
  auto client = Client();
  foundation::Error error = client->SendSync("ping:withReply:", ipc::Message());
  // To the client a rejection looks like a peer that hung up, so it gets the interruption and not
  // the final invalid state. The count of one below shows that it did not connect again for the
  // same call.
  EXPECT_EQ(error.code(), ipc::kConnectionInterrupted);
  EXPECT_EQ(checked, 1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->uid, ::getuid());
  EXPECT_EQ(seen->pid, ::getpid());
}

// A raw client that breaks the framing rules: the server must drop the connection.
TEST_F(ConnectionTest, FramesBeyondTheCapsOrNotMapsEndTheConnection) {
  Listen([](ipc::Connection&) {});
  // Builds the 8 bytes ahead of each message: body length, then number of descriptors, both as
  // 32-bit numbers with the highest byte first. A length of 258 becomes 00 00 01 02.
  auto header = [](uint32_t length, uint32_t descriptors) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 4; ++i) {
      bytes[size_t(i)] = char(length >> (24 - 8 * i));
      bytes[size_t(4 + i)] = char(descriptors >> (24 - 8 * i));
    }
    return bytes;
  };
  // Gives the body a correct header, so these cases fail for what the map contains and not for its
  // framing.
  auto frame = [&header](QCborMap map) {
    QByteArray cbor = map.toCborValue().toCbor();
    return header(uint32_t(cbor.size()), 0) + cbor.toStdString();
  };
  const QCborMap call{{QStringLiteral("s"), QStringLiteral("x")}, {QStringLiteral("a"), QCborArray()}};
  // The map is taken by value, so the shared samples stay unchanged. Inserting an existing key
  // replaces its value.
  auto with = [](QCborMap map, const QString& key, const QCborValue& value) {
    map.insert(key, value);
    return map;
  };
  // 1e300 is a floating-point number far beyond any 64-bit integer, so converting it blindly to a
  // code would be undefined.
  const QCborMap error{{QStringLiteral("domain"), QStringLiteral("d")}, {QStringLiteral("code"), 1e300}};
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first two cases send no body at all, so the server has to refuse them from the header
  // alone. "\xa0" is an empty CBOR map and fails only because the announced descriptor is absent;
  // "\x01" is the CBOR integer 1. The remaining cases are well-formed maps with a bad number in
  // one field.
  for (const Case& c : {Case{"too long", header(uint32_t(ipc::kMaximumMessageSize + 1), 0)},
                        Case{"too many descriptors", header(1, uint32_t(ipc::kMaximumDescriptors + 1))},
                        Case{"descriptors missing", header(1, 1) + "\xa0"},
                        Case{"not a map", header(1, 0) + "\x01"},
                        Case{"call number not an integer", frame(with(call, QStringLiteral("i"), 1e300))},
                        Case{"call number below zero", frame(with(call, QStringLiteral("i"), -1))},
                        Case{"reply number not an integer", frame({{QStringLiteral("r"), 0.5}})},
                        Case{"error code not an integer",
                             frame({{QStringLiteral("r"), 0}, {QStringLiteral("e"), error}})},
                        Case{"underlying error code not an integer",
                             frame({{QStringLiteral("r"), 0},
                                    {QStringLiteral("e"), with(with(error, QStringLiteral("code"), 1),
                                                               QStringLiteral("underlying"), error)}})}}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.toLocal8Bit().constData());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
    // Waits at most three seconds. Without it, read would block forever if the server kept the
    // connection open.
    pollfd wait{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 3000), 1) << c.name;
    char byte;
    // A result of 0 means an orderly end of the stream, with no answer sent before it.
    EXPECT_EQ(::read(fd, &byte, 1), 0) << c.name << ": the server closed the connection";
    ::close(fd);
  }
}

TEST_F(ConnectionTest, OversizedMessagesAreRefusedAtTheSender) {
  Listen([](ipc::Connection& connection) {
    connection.Export("ping:withReply:", [](ipc::Message&, ipc::Reply reply) { reply.Send(ipc::Message()); });
  });
  auto client = Client();
  ipc::Message message;
  // The loop runs one step past the cap. Each descriptor is a duplicate of its own, because the
  // message owns what it is given and closes it.
  for (size_t i = 0; i <= ipc::kMaximumDescriptors; ++i) {
    message.arguments.append(message.AddDescriptor(process::UniqueFd(::dup(0))));
  }
  foundation::Error error = client->SendSync("ping:withReply:", std::move(message));
  // The code is that of an invalid connection although only this message was refused. The
  // underlying EMSGSIZE tells the two apart.
  EXPECT_EQ(error.code(), ipc::kConnectionInvalid);
  EXPECT_EQ(error.underlyingError().code(), EMSGSIZE);
  EXPECT_FALSE(client->SendSync("ping:withReply:", ipc::Message())) << "the connection still works";
}

TEST_F(ConnectionTest, SyncCallsAreRefusedOnTheConnectionsOwnQueue) {
  Listen([](ipc::Connection& connection) {
    connection.Export("ping:withReply:", [](ipc::Message&, ipc::Reply reply) { reply.Send(ipc::Message()); });
  });
  auto client = ipc::Connection::ToPath(path_);
  client_ = client;
  // -1 means that the callback has not finished yet.
  std::atomic<qint64> code = -1;
  client->Export("callback:", [&](ipc::Message&, ipc::Reply) {
    // This runs on the client's own queue. Waiting here for a reply that the same queue must
    // deliver would block forever, so the call has to fail at once.
    code = client->SendSync("ping:withReply:", ipc::Message()).code();
  });
  client->Resume();
  // Makes sure that the server side exists before it is asked to send.
  ASSERT_FALSE(client->SendSync("ping:withReply:", ipc::Message()));
  Accepted()->Send("callback:", ipc::Message());
  ASSERT_TRUE(WaitFor([&] { return code != -1; }));
  EXPECT_EQ(code, ipc::kConnectionInvalid);
}

TEST(Listener, NeverReplacesAFileThatIsNotASocket) {
  QTemporaryDir folder;
  QString path = folder.filePath("plain");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  foundation::Error error;
  // The path holds an ordinary empty file. Listening has to fail with EEXIST and leave it in
  // place, as the last check confirms.
  EXPECT_FALSE(ipc::Listener::ListenOnPath(path, {}, &error));
  EXPECT_EQ(error.code(), EEXIST);
  EXPECT_TRUE(QFile::exists(path));
}

TEST(NamedService, AServiceThatDoesNotExistInvalidatesTheConnection) {
  QTemporaryDir folder;
  // The search path is not tied to one connection. It points to an empty folder so that the lookup
  // finds nothing, and it is set back at the end so that later tests are not affected.
  ipc::SetServiceSearchPath({folder.path()});
  auto connection = ipc::Connection::ToService("no.such.service");
  std::atomic<int> invalidations = 0;
  connection->SetInvalidationHandler([&] { ++invalidations; });
  connection->Resume();
  foundation::Error error = connection->SendSync("ping:withReply:", ipc::Message());
  // Unlike a path connection whose peer hangs up, a missing service is final: the code is invalid,
  // not interrupted, and the underlying error gives the reason.
  EXPECT_EQ(error.code(), ipc::kConnectionInvalid);
  EXPECT_EQ(error.underlyingError().code(), ENOENT);
  // The handler may run after SendSync has returned, so its count is awaited and not read
  // directly.
  EXPECT_TRUE(WaitFor([&] { return invalidations == 1; }));
  ipc::SetServiceSearchPath({});
}

}  // namespace
