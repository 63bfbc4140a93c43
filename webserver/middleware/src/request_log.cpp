#include "middleware/request_log.hpp"

#include "platform/base64.hpp"

#include <unistd.h>

#include <cstdlib>
#include <type_traits>

#include "platform/line_writer.hpp"
#include "platform/logger.hpp"
#include "platform/utf8.hpp"

namespace middleware {

::protobuf::LogEntry::HTTPMethod MethodValue(std::string_view method) {
  using M = ::protobuf::LogEntry;
  static constexpr std::pair<std::string_view, M::HTTPMethod> kMethods[] = {
      {"GET", M::GET},         {"HEAD", M::HEAD},       {"POST", M::POST},
      {"PUT", M::PUT},         {"PATCH", M::PATH},      {"DELETE", M::DELETE},
      {"CONNECT", M::CONNECT}, {"OPTIONS", M::OPTIONS}, {"TRACE", M::TRACE},
  };
  for (const auto& [name, value] : kMethods) {
    if (name == method) return value;
  }
  return M::GET;
}

namespace {

// The decimals of `value`'s last `precision` digits after a point, trailing zeros (and a
// bare point) dropped; `value` keeps the whole part.
std::string Fraction(std::uint64_t& value, int precision) {
  std::string digits(static_cast<size_t>(precision), '0');
  bool any = false;
  size_t end = 0;
  for (int i = precision - 1; i >= 0; --i) {
    char digit = static_cast<char>('0' + value % 10);
    value /= 10;
    digits[static_cast<size_t>(i)] = digit;
    if (!any && digit != '0') {
      any = true;
      end = static_cast<size_t>(i) + 1;
    }
  }
  return any ? "." + digits.substr(0, end) : std::string();
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count();
  const bool negative = ns < 0;
  // Unsigned negation keeps the most negative value exact.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  constexpr std::uint64_t kMicrosecond = 1000, kMillisecond = 1000 * kMicrosecond,
                          kSecond = 1000 * kMillisecond;
  std::string text;
  if (u == 0) return "0s";
  if (u < kSecond) {
    int precision;
    std::string unit;
    if (u < kMicrosecond) {
      precision = 0;
      unit = "ns";
    } else if (u < kMillisecond) {
      precision = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      precision = 6;
      unit = "ms";
    }
    std::string fraction = Fraction(u, precision);
    text = std::to_string(u) + fraction + unit;
  } else {
    std::string fraction = Fraction(u, 9);
    text = std::to_string(u % 60) + fraction + "s";
    u /= 60;  // whole minutes
    if (u > 0) {
      text = std::to_string(u % 60) + "m" + text;
      u /= 60;  // whole hours
      if (u > 0) text = std::to_string(u) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

::protobuf::LogEntry NewLogEntryMessage(const RequestFacts& facts) {
  ::protobuf::LogEntry entry;
  entry.set_time_stamp(
      std::chrono::duration_cast<std::chrono::seconds>(facts.start.time_since_epoch()).count());
  entry.set_request_id(facts.request_id);
  entry.set_method(MethodValue(facts.method));
  entry.set_scheme(facts.tls ? ::protobuf::LogEntry::HTTPS : ::protobuf::LogEntry::HTTP);
  entry.set_host(facts.host);
  entry.set_path(facts.target);
  entry.set_proto(facts.proto);
  entry.set_remote_address(facts.remote_address);
  entry.set_user_agent(facts.user_agent);
  return entry;
}

namespace {

// The record's text fields, which must hold valid UTF-8 to be encoded.
template <typename Entry, typename Visit>
void ForEachText(Entry& entry, Visit visit) {
  if constexpr (std::is_const_v<Entry>) {
    for (const std::string* text : {&entry.host(), &entry.path(), &entry.proto(), &entry.remote_address(),
                                     &entry.user_agent(), &entry.request_id(), &entry.elapsed_ui(),
                                     &entry.panic()}) {
      visit(*text);
    }
  } else {
    for (std::string* text : {entry.mutable_host(), entry.mutable_path(), entry.mutable_proto(),
                              entry.mutable_remote_address(), entry.mutable_user_agent(),
                              entry.mutable_request_id(), entry.mutable_elapsed_ui(), entry.mutable_panic()}) {
      visit(*text);
    }
  }
}


}  // namespace

bool EncodeEntry(const ::protobuf::LogEntry& entry, std::string* payload, std::string* error) {
  bool valid = true;
  ForEachText(entry, [&](const std::string& text) { valid = valid && platform::IsValidUTF8(text); });
  ::protobuf::LogEntry repaired;
  const ::protobuf::LogEntry* source = &entry;
  if (!valid) {
    repaired = entry;
    ForEachText(repaired, [](std::string& text) { text = platform::ToValidUTF8(text); });
    source = &repaired;
  }
  std::string bytes;
  if (!source->SerializeToString(&bytes)) {
    if (error) *error = "failed to encode " + source->GetTypeName();
    return false;
  }
  *payload = platform::EncodeBase64(bytes);
  return true;
}

void StandardOutputLogLogger::Print(std::string_view payload) {
  // A base64 payload holds no line break; the line goes out with the next write of the
  // standard-output writer, in order with every other line.
  platform::QueueLine({"[log]", payload});
}

namespace {

class DefaultLogEntry final : public LogEntry {
 public:
  DefaultLogEntry(const DefaultLogFormatter& formatter, ::protobuf::LogEntry entry)
      : formatter_(formatter), entry_(std::move(entry)) {}

  void Write(int status, std::int64_t bytes, std::chrono::nanoseconds elapsed) override {
    entry_.set_status(status);
    entry_.set_bytes(bytes);
    entry_.set_elapsed(elapsed.count());
    entry_.set_elapsed_ui(DurationText(elapsed));
    WriteEntry(entry_);
  }

  void Panic(std::string_view value, std::string_view /*stack*/) override {
    ::protobuf::LogEntry copy = entry_;
    copy.set_panic(std::string(value));
    WriteEntry(copy);
  }

 private:
  void WriteEntry(const ::protobuf::LogEntry& entry) const {
    std::string payload, error;
    if (!EncodeEntry(entry, &payload, &error)) {
      platform::WriteErrorLine(platform::LocalDateTime() + " Log error: " + error);
      return;
    }
    formatter_.Logger->Print(payload);
  }

  const DefaultLogFormatter& formatter_;
  ::protobuf::LogEntry entry_;
};

}  // namespace

DefaultLogFormatter::DefaultLogFormatter(std::shared_ptr<LoggerInterface> logger)
    : Logger(std::move(logger)) {}

std::unique_ptr<LogEntry> DefaultLogFormatter::NewLogEntry(const RequestFacts& facts) {
  return std::make_unique<DefaultLogEntry>(*this, NewLogEntryMessage(facts));
}

std::string PathMetricNames::Name(std::string_view target) {
  // Each thread remembers the targets it has seen named, so the steady state of a busy site
  // takes no lock; only a target new to the thread asks the shared set.
  struct Seen {
    const PathMetricNames* owner = nullptr;
    std::set<std::string, std::less<>> targets;
  };
  thread_local Seen seen;
  if (seen.owner != this) seen = Seen{this, {}};
  if (seen.targets.count(target) == 0) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(target);
    if (it == known_.end()) {
      if (known_.size() >= limit_) return std::string(kOverflow);
      it = known_.emplace(target).first;
    }
    if (seen.targets.size() >= limit_) seen.targets.clear();
    seen.targets.emplace(target);
  }
  std::string name;
  name.reserve(target.size() + 6);
  name.append("path[").append(target).append("]");
  return name;
}

std::string_view StatusEvent(int status) {
  if (status < 200) return "1xx";
  if (status < 300) return "2xx";
  if (status < 400) return "3xx";
  if (status > 499) return "5xx";
  return "4xx";
}

bool ResponseRecorder::WriteHeader(int code) {
  if (wrote_header_) return false;
  wrote_header_ = true;
  code_ = code;
  return true;
}

bool ResponseRecorder::BeginWrite() { return WriteHeader(200); }

RequestLogger::RequestLogger(std::shared_ptr<LogFormatter> formatter, Metrics metrics)
    : formatter_(std::move(formatter)), metrics_(std::move(metrics)) {}

void RequestLogger::Finish(LogEntry& entry, const RequestFacts& facts, const ResponseRecorder& response,
                           std::chrono::nanoseconds elapsed) {
  entry.Write(response.Status(), response.BytesWritten(), elapsed);
  if (metrics_.Observe) metrics_.Observe("bytes", static_cast<double>(response.BytesWritten()));
  if (metrics_.Event) {
    metrics_.Event(path_names_.Name(facts.target));
    metrics_.Event(StatusEvent(response.Status()));
  }
}

RequestLogger& DefaultLogger() {
  static RequestLogger* logger = new RequestLogger(
      std::make_shared<DefaultLogFormatter>(std::make_shared<StandardOutputLogLogger>()));
  return *logger;
}

}  // namespace middleware
