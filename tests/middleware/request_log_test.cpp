/*
 * Checks request logging from its small pure parts up to whole lines on standard output. The first
 * tests fix the texts, mappings, recorder rules, wire encoding and capped metric names that a
 * record is built from. Tests on the fixture mostly run a handler through a logger: the recorder
 * gathers status and bytes, the logger prints one payload and reports metrics, and the captured
 * payload is decoded and compared. The last test sends many threads through the process-wide
 * logger while standard output is redirected into a pipe.
 */
#include "middleware/request_log.hpp"

#include <gtest/gtest.h>

#include "platform/line_writer.hpp"
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>

#include "log_lines.hpp"
#include "middleware/record_wire.hpp"

namespace {

using namespace std::chrono_literals;
using E = ::protobuf::LogEntry;

TEST(RequestLog, DurationText) {
  // The text starts at the largest unit that is not zero, and trailing zeros of the fraction are
  // dropped: 62'500'000'000 ns is 62.5 s, hence "1m2.5s". From a minute up, smaller units stay
  // even at zero ("1m0s"). The bytes C2 B5 are the micro sign in UTF-8. The last row has the
  // magnitude 2^63, which does not fit a signed 64-bit integer, so plain negation cannot remove
  // its sign.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {1'001, "1.001\xC2\xB5s"},
      {850'000, "850\xC2\xB5s"},
      {1'000'000, "1ms"},
      {1'234'567, "1.234567ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {62'500'000'000, "1m2.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'004, "1h2m3.000000004s"},
      {-1, "-1ns"},
      {-1'500, "-1.5\xC2\xB5s"},
      {-62'500'000'000, "-1m2.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : cases) {
    EXPECT_EQ(middleware::DurationText(std::chrono::nanoseconds(ns)), text) << ns;
  }
}

TEST(RequestLog, MethodValues) {
  // The enum spells its PATCH value PATH, so the text "PATCH" maps to E::PATH while the text
  // "PATH" is an unknown method. Unknown, empty and lower-case texts fall back to GET, so matching
  // has to be exact and case-sensitive.
  const std::pair<const char*, E::HTTPMethod> cases[] = {
      {"GET", E::GET},         {"HEAD", E::HEAD},       {"POST", E::POST},   {"PUT", E::PUT},
      {"PATCH", E::PATH},      {"DELETE", E::DELETE},   {"CONNECT", E::CONNECT},
      {"OPTIONS", E::OPTIONS}, {"TRACE", E::TRACE},     {"PROPFIND", E::GET}, {"get", E::GET},
      {"PATH", E::GET},        {"", E::GET},            {"PATCHX", E::GET},
  };
  for (const auto& [method, value] : cases) EXPECT_EQ(middleware::MethodValue(method), value) << method;
}

TEST(RequestLog, StatusEvents) {
  // Zero is the status of a response whose handler never answered; it is counted as "1xx" like 101
  // and 199. Rows such as 199 and 200 sit on either side of a class boundary.
  const std::pair<int, const char*> cases[] = {{0, "1xx"},   {101, "1xx"}, {199, "1xx"}, {200, "2xx"},
                                               {299, "2xx"}, {304, "3xx"}, {399, "3xx"}, {400, "4xx"},
                                               {401, "4xx"}, {499, "4xx"}, {500, "5xx"}, {599, "5xx"}};
  for (const auto& [status, event] : cases) EXPECT_EQ(middleware::StatusEvent(status), event) << status;
}

TEST(RequestLog, ResponseRecorderRules) {
  // WriteHeader and BeginWrite return true only for the call that fixes the status, which tells
  // the caller to send the header. After that neither changes it, and AddBytes just sums the body:
  // 10 + 5 = 15.
  middleware::ResponseRecorder first_status;
  EXPECT_TRUE(first_status.WriteHeader(404));
  EXPECT_FALSE(first_status.WriteHeader(500));  // later codes are ignored
  EXPECT_FALSE(first_status.BeginWrite());
  first_status.AddBytes(10);
  first_status.AddBytes(5);
  EXPECT_EQ(first_status.Status(), 404);
  EXPECT_EQ(first_status.BytesWritten(), 15);

  middleware::ResponseRecorder implied;
  EXPECT_EQ(implied.Status(), 0);
  EXPECT_TRUE(implied.BeginWrite());  // the first write sends 200
  EXPECT_FALSE(implied.BeginWrite());
  EXPECT_FALSE(implied.WriteHeader(500));
  EXPECT_EQ(implied.Status(), 200);
  EXPECT_TRUE(implied.WroteHeader());
}

// The record's bytes are written by hand for speed; they must be exactly what the message's
// own encoder makes of the same values, or readers of the log would decode something else.
TEST(RequestLog, RecordWireMatchesTheMessageEncoding) {
  using middleware::RecordValues;
  // One varint byte holds values up to 127. For 300 the low seven bits plus the continuation bit
  // give 0xAC, and the rest gives 0x02.
  const std::string long_text(300, 'x');  // a length that takes two bytes
  RecordValues everything;
  everything.status = 206;
  everything.bytes = 1LL << 40;
  everything.time_stamp = 1'700'000'000;
  everything.elapsed = 123'456'789;
  everything.method = ::protobuf::LogEntry::OPTIONS;
  everything.scheme = ::protobuf::LogEntry::HTTPS;
  everything.host = "example.test:8080";
  everything.path = long_text;
  everything.proto = "HTTP/1.1";
  everything.remote_address = "[::1]:40000";
  everything.user_agent = "agent \xC3\xA9\xE2\x82\xAC";
  everything.request_id = "host/AbCdEfGhIj-000001";
  everything.elapsed_ui = "123.456789ms";
  everything.panic = "boom";
  RecordValues negative;
  negative.status = -1;  // sign-extended to ten bytes
  negative.bytes = std::numeric_limits<std::int64_t>::min();
  negative.time_stamp = -5;
  negative.elapsed = std::numeric_limits<std::int64_t>::max();
  negative.method = ::protobuf::LogEntry::TRACE;
  RecordValues only_panic;
  only_panic.panic = long_text;
  const struct {
    const char* name;
    RecordValues values;
  } cases[] = {{"empty", RecordValues{}}, {"every field", everything}, {"extreme numbers", negative},
               {"only the panic", only_panic}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both encodings are built from the same values, so a field left at its default is compared
    // too, and a difference in field order, presence or length breaks the equality.
    const RecordValues& v = c.values;
    ::protobuf::LogEntry entry;
    entry.set_status(v.status);
    entry.set_bytes(v.bytes);
    entry.set_time_stamp(v.time_stamp);
    entry.set_elapsed(v.elapsed);
    entry.set_method(static_cast<::protobuf::LogEntry::HTTPMethod>(v.method));
    entry.set_scheme(static_cast<::protobuf::LogEntry::Scheme>(v.scheme));
    entry.set_host(std::string(v.host));
    entry.set_path(std::string(v.path));
    entry.set_proto(std::string(v.proto));
    entry.set_remote_address(std::string(v.remote_address));
    entry.set_user_agent(std::string(v.user_agent));
    entry.set_request_id(std::string(v.request_id));
    entry.set_elapsed_ui(std::string(v.elapsed_ui));
    entry.set_panic(std::string(v.panic));
    std::string expected;
    ASSERT_TRUE(entry.SerializeToString(&expected));
    std::string wire = "kept";  // appended to, not replaced
    middleware::AppendRecordWire(v, &wire);
    EXPECT_EQ(wire, "kept" + expected);
  }
}

TEST(RequestLog, PathMetricNamesAreCapped) {
  // The limit of two counts distinct names, query text included. "/c" comes third and gets the
  // shared overflow name, which bounds how many metric names varying targets can create.
  middleware::PathMetricNames names(2);
  EXPECT_EQ(names.Name("/a?x=1"), "path[/a?x=1]");
  EXPECT_EQ(names.Name("/b"), "path[/b]");
  EXPECT_EQ(names.Name("/c"), middleware::PathMetricNames::kOverflow);
  EXPECT_EQ(names.Name("/a?x=1"), "path[/a?x=1]");  // known names stay
}

TEST(RequestLog, OverlongTargetsCountUnderTheOverflowName) {
  // Ten names, for targets of at most 8 characters. "/1234567" takes the first place and "/0" to
  // "/8" the other nine, so the last of them gets its own name only if the two overlong targets
  // before the loop took no place.
  middleware::PathMetricNames names(10, 8);
  EXPECT_EQ(names.Name("/1234567"), "path[/1234567]");  // exactly the limit
  EXPECT_EQ(names.Name("/12345678"), middleware::PathMetricNames::kOverflow);
  EXPECT_EQ(names.Name(std::string(60000, 'a')), middleware::PathMetricNames::kOverflow);
  // Overlong targets take no name, so short ones still get theirs.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(names.Name("/" + std::to_string(i)), "path[/" + std::to_string(i) + "]");
  }
}

middleware::RequestFacts Facts(std::string method, std::string target) {
  middleware::RequestFacts facts;
  facts.method = std::move(method);
  facts.target = std::move(target);
  facts.host = "127.0.0.1:8080";
  facts.proto = "HTTP/1.1";
  facts.remote_address = "127.0.0.1:50000";
  facts.user_agent = "test-agent/1.0";
  facts.request_id = "host/abc-000001";
  return facts;
}

struct Recorded {
  std::vector<std::pair<std::string, double>> observed;
  std::vector<std::string> events;
};

class RequestLoggerTest : public ::testing::Test {
 protected:
  RequestLoggerTest() {
    // The callbacks write into recorded_ through this without a lock, so a logger given metrics_
    // must be used from one thread at a time and while the fixture lives.
    metrics_.Observe = [this](std::string_view name, double value) {
      recorded_.observed.emplace_back(name, value);
    };
    metrics_.Event = [this](std::string_view name) { recorded_.events.emplace_back(name); };
  }

  // Decodes the captured lines in print order; these payloads carry no "[log]" prefix. A line that
  // fails to decode is reported but still adds an entry, so indexes and counts keep matching the
  // printed lines.
  std::vector<E> Entries() {
    std::vector<E> entries;
    for (const auto& line : capture_->Lines()) {
      E entry;
      EXPECT_TRUE(logtest::DecodePayload(line, &entry)) << line;
      entries.push_back(entry);
    }
    return entries;
  }

  std::shared_ptr<logtest::CapturingLogger> capture_ = std::make_shared<logtest::CapturingLogger>();
  middleware::Metrics metrics_;
  Recorded recorded_;
};

TEST_F(RequestLoggerTest, RecordCarriesTheRequestAndTheResponse) {
  middleware::RequestLogger logger(std::make_shared<middleware::DefaultLogFormatter>(capture_), metrics_);
  auto facts = Facts("GET", "/file.txt?download=1");
  // Truncated to whole seconds like time_stamp; with a finer start time, a record made within the
  // same second would compare as earlier.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  middleware::ResponseRecorder response;
  bool handler_ran = false;
  logger.Handle(facts, response, [&](middleware::LogEntry&) {
    handler_ran = true;
    // Gives elapsed a known lower bound: 2 ms is 2'000'000 ns.
    std::this_thread::sleep_for(2ms);
    if (response.BeginWrite()) { /* the adapter would send 200 here */ }
    response.AddBytes(1000);
    response.AddBytes(24);
  });
  ASSERT_TRUE(handler_ran);

  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const E& e = entries[0];
  EXPECT_EQ(e.status(), 200);
  EXPECT_EQ(e.bytes(), 1024);
  EXPECT_EQ(e.method(), E::GET);
  EXPECT_EQ(e.scheme(), E::HTTP);
  EXPECT_EQ(e.path(), "/file.txt?download=1");
  EXPECT_EQ(e.host(), "127.0.0.1:8080");
  EXPECT_EQ(e.proto(), "HTTP/1.1");
  EXPECT_EQ(e.remote_address(), "127.0.0.1:50000");
  EXPECT_EQ(e.user_agent(), "test-agent/1.0");
  EXPECT_EQ(e.request_id(), "host/abc-000001");
  EXPECT_GE(e.elapsed(), 2'000'000);
  EXPECT_EQ(e.elapsed_ui(), middleware::DurationText(std::chrono::nanoseconds(e.elapsed())));
  EXPECT_GE(e.time_stamp(), before);
  EXPECT_LE(e.time_stamp(), before + 5);
  EXPECT_EQ(e.panic(), "");

  ASSERT_EQ(recorded_.observed.size(), 1u);
  EXPECT_EQ(recorded_.observed[0], (std::pair<std::string, double>("bytes", 1024)));
  EXPECT_EQ(recorded_.events, (std::vector<std::string>{"path[/file.txt?download=1]", "2xx"}));
}

TEST_F(RequestLoggerTest, MethodsSchemeAndMissingTexts) {
  middleware::RequestLogger logger(std::make_shared<middleware::DefaultLogFormatter>(capture_), metrics_);
  for (const char* method : {"PATCH", "PROPFIND", "DELETE"}) {
    auto facts = Facts(method, "/");
    facts.request_id.clear();
    facts.user_agent.clear();
    facts.tls = std::string(method) == "DELETE";
    middleware::ResponseRecorder response;
    // The handler below does nothing, so the 405 in the record shows that the logger takes the
    // status from the recorder.
    response.WriteHeader(405);
    logger.Handle(facts, response, [](middleware::LogEntry&) {});
  }
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].method(), E::PATH);
  // The number is checked beside the name because the encoded record carries the number.
  EXPECT_EQ(entries[0].method(), 4);
  EXPECT_EQ(entries[1].method(), E::GET);
  EXPECT_EQ(entries[2].method(), E::DELETE);
  EXPECT_EQ(entries[0].scheme(), E::HTTP);
  EXPECT_EQ(entries[2].scheme(), E::HTTPS);
  for (const auto& e : entries) {
    EXPECT_EQ(e.status(), 405);
    EXPECT_EQ(e.request_id(), "");
    EXPECT_EQ(e.user_agent(), "");
  }
}

TEST_F(RequestLoggerTest, FailingHandlerStillProducesItsRecord) {
  middleware::RequestLogger logger(std::make_shared<middleware::DefaultLogFormatter>(capture_), metrics_);
  // Failed before answering: nothing written, status 0, counted as 1xx.
  middleware::ResponseRecorder silent;
  // Handle has to log and then let the exception through, so each of these calls leaves a record
  // behind although it does not return normally.
  EXPECT_THROW(logger.Handle(Facts("GET", "/boom"), silent,
                             [](middleware::LogEntry&) { throw std::runtime_error("handler failed"); }),
               std::runtime_error);
  // Failed after a partial answer: the record keeps what was sent.
  middleware::ResponseRecorder partial;
  EXPECT_THROW(logger.Handle(Facts("GET", "/half"), partial,
                             [&](middleware::LogEntry&) {
                               partial.WriteHeader(500);
                               partial.AddBytes(22);
                               throw std::runtime_error("late failure");
                             }),
               std::runtime_error);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status(), 0);
  EXPECT_EQ(entries[0].path(), "/boom");
  EXPECT_EQ(entries[1].status(), 500);
  EXPECT_EQ(entries[1].bytes(), 22);
  EXPECT_EQ(recorded_.events,
            (std::vector<std::string>{"path[/boom]", "1xx", "path[/half]", "5xx"}));
}

TEST_F(RequestLoggerTest, InvalidUTF8IsRepairedNotDropped) {
  middleware::RequestLogger logger(std::make_shared<middleware::DefaultLogFormatter>(capture_));
  // \xE9 opens a three-byte sequence, but '?' cannot continue it, so only that byte is replaced
  // and '?' survives. The neighbours FF FE form one run of invalid bytes and become one
  // replacement character, not two; C0 AF in the user agent does the same.
  auto facts = Facts("GET", "/caf\xE9?q=\xFF\xFE");
  facts.user_agent = "agent \xC0\xAF";
  facts.request_id = "id-\x80";
  facts.remote_address = "\xFF";
  middleware::ResponseRecorder response;
  response.WriteHeader(404);
  logger.Handle(facts, response, [](middleware::LogEntry&) {});
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(entries[0].path(), "/caf" + r + "?q=" + r);
  EXPECT_EQ(entries[0].user_agent(), "agent " + r);
  EXPECT_EQ(entries[0].request_id(), "id-" + r);
  EXPECT_EQ(entries[0].remote_address(), r);
  EXPECT_EQ(entries[0].status(), 404);
}

TEST_F(RequestLoggerTest, PanicPrintsASecondRecord) {
  middleware::DefaultLogFormatter formatter(capture_);
  auto entry = formatter.NewLogEntry(Facts("GET", "/x"));
  entry->Write(500, 3, 1500ns);
  entry->Panic("index out of range", "stack");
  // A failure reported before the response was written has no response figures yet.
  auto early = formatter.NewLogEntry(Facts("PUT", "/y"));
  early->Panic("early", "stack");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].panic(), "");
  EXPECT_EQ(entries[0].elapsed(), 1500);
  EXPECT_EQ(entries[0].elapsed_ui(), "1.5\xC2\xB5s");
  E with_panic = entries[0];  // the second record is the first plus its "panic"
  with_panic.set_panic("index out of range");
  // Comparing whole encodings also shows that the status, byte count and time are repeated and
  // that the "stack" text appears in no field.
  EXPECT_EQ(entries[1].SerializeAsString(), with_panic.SerializeAsString());
  EXPECT_EQ(entries[2].panic(), "early");
  EXPECT_EQ(entries[2].path(), "/y");
  EXPECT_EQ(entries[2].method(), E::PUT);
  EXPECT_EQ(entries[2].status(), 0);
  EXPECT_EQ(entries[2].elapsed(), 0);
  // Empty rather than "0s", which is what DurationText gives for a zero duration: the text stays
  // unset until Write.
  EXPECT_EQ(entries[2].elapsed_ui(), "");
}

// Standard output swapped for a pipe while the body runs; returns what was written.
template <typename Body>
std::string CaptureStandardOutput(Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Keeps the real standard output so that it can be put back. Once the original fds[1] is closed,
  // standard output is the pipe's only write end, so replacing it later ends the reader's loop
  // with end of file.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::string out;
  // Has to drain the pipe while body runs: a pipe holds a limited amount, and writers would block
  // for good once it was full.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  });
  body();
  // Has to come before standard output is restored, or lines still queued would go to the real
  // output and be missing from the result.
  platform::FlushLines();  // queued "[log]" lines are written by the output's own thread
  ::dup2(saved, STDOUT_FILENO);  // closes the pipe's last write end
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  return out;
}

// Returns the lines without their newlines. Text after the last newline is not returned but fails
// the check: "a\nb\n" leaves start at 4, the size, while "a\nb" leaves it at 2 of 3.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "output ends inside a line";
  return lines;
}

// The process-wide logger prints whole "[log]" lines on standard output, also from many
// requests at once and for large records.
TEST(DefaultLogger, WholeLinesOnStandardOutput) {
  constexpr int kThreads = 8, kPerThread = 50;
  std::string out = CaptureStandardOutput([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto facts = Facts("POST", "/t" + std::to_string(t) + "/" + std::to_string(i));
          // With t = 7 the text has 3700 bytes, at least 4936 characters in base64. Linux keeps a
          // pipe write whole only up to 4096 bytes, so unsynchronised writers could mix their
          // lines.
          facts.user_agent = std::string(3000 + 100 * t, 'u');  // long lines, several pipe writes
          middleware::ResponseRecorder response;
          middleware::DefaultLogger().Handle(facts, response, [&](middleware::LogEntry&) {
            response.BeginWrite();
            response.AddBytes(i);
          });
        }
      });
    }
    for (auto& thread : threads) thread.join();
  });
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> paths;
  for (const auto& line : lines) {
    ASSERT_EQ(line.rfind("[log]", 0), 0u) << line.substr(0, 40);
    E entry;
    ASSERT_TRUE(logtest::DecodePayload(line.substr(5), &entry));
    EXPECT_EQ(entry.method(), E::POST);
    EXPECT_EQ(entry.status(), 200);
    paths.insert(entry.path());
  }
  // Thread and round make each path unique, such as "/t3/17", so 400 distinct paths in 400 lines
  // mean that no request is missing and none is logged twice.
  EXPECT_EQ(paths.size(), lines.size());
}

}  // namespace
