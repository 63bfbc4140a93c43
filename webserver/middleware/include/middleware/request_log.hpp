#pragma once
// The request log: one LogEntry record per answered request, printed on standard output as
// "[log]" followed by the base64 of the encoded message.
//
// This is the transport-free core. The router's middleware adapter (http_log.hpp) fills
// RequestFacts from the request and calls RequestLogger::Finish from the response writer's
// finish callback; RequestLogger::Handle does the same around a handler that the caller runs
// itself, also when it fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "server.pb.h"

namespace middleware {

// What the log needs to know about a request, taken from it before the handler runs.
struct RequestFacts {
  std::string method;          // as in the request line, e.g. "GET", "PATCH"
  std::string target;          // the request target exactly as it stood in the request line
  std::string host;            // the "Host" header or the target's host
  std::string proto;           // e.g. "HTTP/1.1"
  std::string remote_address;  // after the real-client-address step
  std::string user_agent;      // the "User-Agent" header, empty when absent
  std::string request_id;      // empty when the request has none
  bool tls = false;            // the connection uses TLS
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
};

// The HTTPMethod value of a request method (compared exactly); 0 (GET) for any method
// outside the enumeration, and PATH (4) for PATCH.
::protobuf::LogEntry::HTTPMethod MethodValue(std::string_view method);

// The duration as text: "0s"; "850ns"; "1.5µs"; "1.234567ms"; "1m2.5s", "2h0m0s"; negative
// durations start with "-". Trailing zero decimals are dropped.
std::string DurationText(std::chrono::nanoseconds duration);

// Anything that can print one line.
class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;
  virtual void Print(std::string_view line) = 0;
};

// Prints "[log]" directly followed by the payload as one standard-output line. The record is
// encoded before; the line is only appended to the standard-output writer's queue, so
// request threads never wait for each other's writes.
class StandardOutputLogLogger final : public LoggerInterface {
 public:
  void Print(std::string_view payload) override;
};

// The record of one request, made before the handler runs. It keeps the request facts; the
// message is built only when a record is printed.
class LogEntry {
 public:
  virtual ~LogEntry() = default;
  // Completes the record with the response's status, body bytes and handling time, and prints it.
  virtual void Write(int status, std::int64_t bytes, std::chrono::nanoseconds elapsed) = 0;
  // Prints a second record that describes a handler failure in its "panic" field.
  virtual void Panic(std::string_view value, std::string_view stack) = 0;
};

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  // Takes the facts by value: callers that are done with them move them in.
  virtual std::shared_ptr<LogEntry> NewLogEntry(RequestFacts facts) = 0;
  // The same with the facts written by `fill` into the record's own, whose texts a formatter
  // may keep from a record already printed: a steady stream of requests then takes no heap
  // memory for its records. `fill` starts from empty facts with the start time of now.
  virtual std::shared_ptr<LogEntry> NewLogEntryFilled(const std::function<void(RequestFacts&)>& fill);
};

// Makes records that print through `Logger` as the base64 (standard alphabet, padded, no line
// breaks) of their binary encoding. A text that is not valid UTF-8 is printed with each bad
// run replaced by U+FFFD, so a record is never lost to a bad byte.
class DefaultLogFormatter final : public LogFormatter {
 public:
  explicit DefaultLogFormatter(std::shared_ptr<LoggerInterface> logger);
  std::shared_ptr<LogEntry> NewLogEntry(RequestFacts facts) override;
  // Records come from a shelf of the calling thread, where each printed record goes back
  // with its texts' memory once the last holder lets go of it.
  std::shared_ptr<LogEntry> NewLogEntryFilled(const std::function<void(RequestFacts&)>& fill) override;

  const std::shared_ptr<LoggerInterface> Logger;
};

// The metrics the request log records, in its own scope of the metrics registry. Either
// callback may be empty.
struct Metrics {
  std::function<void(std::string_view name, double value)> Observe;  // a value observation
  std::function<void(std::string_view name)> Event;                  // one occurrence
};

// Names of the per-path events "path[<target>]". Each distinct target takes a name until
// `limit` names exist; later new targets all count under kOverflow, so a scan of random
// paths cannot grow the registry without bound. A target longer than `length_limit` bytes
// never takes a name of its own and counts under kOverflow too: a cut-down name would show a
// path nobody asked for (and could merge with a real one), while the overflow count stays
// honest, and the names kept stay small however long the targets a visitor sends.
class PathMetricNames {
 public:
  static constexpr std::string_view kOverflow = "path-overflow";
  static constexpr size_t kDefaultLimit = 1000;
  static constexpr size_t kDefaultLengthLimit = 1024;

  explicit PathMetricNames(size_t limit = kDefaultLimit, size_t length_limit = kDefaultLengthLimit);
  // The name for `target`; the view stays valid until the next call on the same thread.
  std::string_view Name(std::string_view target);

 private:
  const std::uint64_t id_;  // tells the per-thread caches of different instances apart
  std::mutex mutex_;
  std::set<std::string, std::less<>> known_;
  size_t limit_;
  size_t length_limit_;
};

// The status event of a response: "1xx" below 200 (also 0, nothing written), "2xx" below
// 300, "3xx" below 400, "5xx" above 499, else "4xx".
std::string_view StatusEvent(int status);

// The response wrapper's bookkeeping: the first status wins, a body write before any status
// implies 200, and body bytes are counted. One per request, used from the request's task.
class ResponseRecorder {
 public:
  // True for the first call (the adapter passes the code on), false for later ones.
  bool WriteHeader(int code);
  // Call before a body write: true when no status was written yet, in which case 200 is
  // now recorded and the adapter sends it first.
  bool BeginWrite();
  // Counts body bytes that the wrapped writer accepted.
  void AddBytes(std::int64_t count) { bytes_ += count; }

  bool WroteHeader() const { return wrote_header_; }
  int Status() const { return code_; }  // 0 until a status was written
  std::int64_t BytesWritten() const { return bytes_; }

 private:
  bool wrote_header_ = false;
  int code_ = 0;
  std::int64_t bytes_ = 0;
};

// The request-log middleware's work around the next handler.
class RequestLogger {
 public:
  explicit RequestLogger(std::shared_ptr<LogFormatter> formatter, Metrics metrics = {});

  // Makes the record, notes the start, runs `next` with the record (to put in the request's
  // context), then writes the record from `response` and records the metrics. When `next`
  // throws, the record and metrics are still written and the exception passes on.
  template <typename Next>
  void Handle(const RequestFacts& facts, const ResponseRecorder& response, Next&& next);

  // The step after the handler, for adapters that run the handler themselves. `target` is
  // the request target, as in the facts the record was made from.
  void Finish(LogEntry& entry, std::string_view target, const ResponseRecorder& response,
              std::chrono::nanoseconds elapsed);

  LogFormatter& Formatter() const { return *formatter_; }
  // Sets the metrics callbacks; call once at start, before the first request.
  void SetMetrics(Metrics metrics) { metrics_ = std::move(metrics); }

 private:
  std::shared_ptr<LogFormatter> formatter_;
  Metrics metrics_;
  PathMetricNames path_names_;
};

// The process-wide request log: a DefaultLogFormatter on StandardOutputLogLogger.
RequestLogger& DefaultLogger();

template <typename Next>
void RequestLogger::Handle(const RequestFacts& facts, const ResponseRecorder& response, Next&& next) {
  std::shared_ptr<LogEntry> entry = formatter_->NewLogEntry(facts);
  const auto start = std::chrono::steady_clock::now();
  struct Finisher {
    RequestLogger& logger;
    LogEntry& entry;
    std::string_view target;
    const ResponseRecorder& response;
    std::chrono::steady_clock::time_point start;
    ~Finisher() {
      try {
        logger.Finish(entry, target, response, std::chrono::steady_clock::now() - start);
      } catch (...) {
        // Never let the record's own failure replace the handler's outcome.
      }
    }
  } finisher{*this, *entry, facts.target, response, start};
  std::forward<Next>(next)(*entry);
}

}  // namespace middleware
