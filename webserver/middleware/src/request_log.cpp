#include "middleware/request_log.hpp"

#include <atomic>
#include <cstring>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "middleware/record_wire.hpp"
#include "platform/base64.hpp"
#include "platform/line_writer.hpp"
#include "platform/recycling.hpp"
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

// Writes `value` in decimal at `out`; returns the end.
char* PutDecimal(char* out, std::uint64_t value) {
  char digits[20];
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const size_t n = static_cast<size_t>(digits + sizeof digits - p);
  std::memcpy(out, p, n);
  return out + n;
}

// Writes "." and the `precision` decimals of `fraction` (below 10^precision) at `out`,
// trailing zeros dropped; nothing when the fraction is zero. Returns the end.
char* PutFraction(char* out, std::uint64_t fraction, int precision) {
  if (fraction == 0) return out;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --precision;
  }
  *out++ = '.';
  for (int i = precision - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return out + precision;
}

char* PutText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Room for the longest duration text, "-2562047h47m16.854775808s".
constexpr size_t kDurationTextMax = 32;

// Writes the duration text at `out` (kDurationTextMax bytes); returns its length.
size_t FormatDuration(std::chrono::nanoseconds duration, char* out) {
  const std::int64_t ns = duration.count();
  if (ns == 0) return static_cast<size_t>(PutText(out, "0s") - out);
  char* p = out;
  if (ns < 0) *p++ = '-';
  // Unsigned negation keeps the most negative value exact.
  const std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  constexpr std::uint64_t kMicrosecond = 1000, kMillisecond = 1000 * kMicrosecond,
                          kSecond = 1000 * kMillisecond;
  if (u < kMicrosecond) {
    p = PutText(PutDecimal(p, u), "ns");
  } else if (u < kMillisecond) {
    p = PutText(PutFraction(PutDecimal(p, u / kMicrosecond), u % kMicrosecond, 3), "\xC2\xB5s");  // µs
  } else if (u < kSecond) {
    p = PutText(PutFraction(PutDecimal(p, u / kMillisecond), u % kMillisecond, 6), "ms");
  } else {
    const std::uint64_t seconds = u / kSecond, minutes = seconds / 60, hours = minutes / 60;
    if (hours > 0) p = PutText(PutDecimal(p, hours), "h");
    if (minutes > 0) p = PutText(PutDecimal(p, minutes % 60), "m");
    p = PutText(PutFraction(PutDecimal(p, seconds % 60), u % kSecond, 9), "s");
  }
  return static_cast<size_t>(p - out);
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds duration) {
  char text[kDurationTextMax];
  return std::string(text, FormatDuration(duration, text));
}

namespace {

// The record's texts, which must hold valid UTF-8 to be encoded.
constexpr std::string_view RecordValues::*kRecordTexts[] = {
    &RecordValues::host,       &RecordValues::path,       &RecordValues::proto,
    &RecordValues::remote_address, &RecordValues::user_agent, &RecordValues::request_id,
    &RecordValues::elapsed_ui, &RecordValues::panic,
};

}  // namespace

void StandardOutputLogLogger::Print(std::string_view payload) {
  // A base64 payload holds no line break; the line goes out with the next write of the
  // standard-output writer, in order with every other line.
  platform::QueueLine({"[log]", payload});
}

namespace {

class DefaultLogEntry final : public LogEntry {
 public:
  DefaultLogEntry(const DefaultLogFormatter& formatter, RequestFacts facts)
      : formatter_(&formatter), facts_(std::move(facts)) {}

  // Makes a shelved record new for `formatter`; its texts keep their memory.
  void Reuse(const DefaultLogFormatter& formatter) {
    formatter_ = &formatter;
    facts_.method.clear();
    facts_.target.clear();
    facts_.host.clear();
    facts_.proto.clear();
    facts_.remote_address.clear();
    facts_.user_agent.clear();
    facts_.request_id.clear();
    facts_.tls = false;
    facts_.start = std::chrono::system_clock::now();
    written_ = false;
    status_ = 0;
    bytes_ = 0;
    elapsed_ = std::chrono::nanoseconds(0);
  }
  RequestFacts& MutableFacts() { return facts_; }
  // The memory its texts hold.
  std::size_t TextCapacity() const {
    return facts_.method.capacity() + facts_.target.capacity() + facts_.host.capacity() +
           facts_.proto.capacity() + facts_.remote_address.capacity() + facts_.user_agent.capacity() +
           facts_.request_id.capacity();
  }

  void Write(int status, std::int64_t bytes, std::chrono::nanoseconds elapsed) override {
    written_ = true;
    status_ = status;
    bytes_ = bytes;
    elapsed_ = elapsed;
    WriteEntry({});
  }

  void Panic(std::string_view value, std::string_view /*stack*/) override { WriteEntry(value); }

 private:
  // The encoding and payload of a record being printed. Each thread keeps one, so steady
  // printing allocates nothing.
  struct Scratch {
    std::string bytes;
    std::string payload;
    bool busy = false;
  };

  void WriteEntry(std::string_view panic) const {
    RecordValues values;
    values.time_stamp = std::chrono::duration_cast<std::chrono::seconds>(facts_.start.time_since_epoch()).count();
    values.request_id = facts_.request_id;
    values.method = MethodValue(facts_.method);
    values.scheme = facts_.tls ? ::protobuf::LogEntry::HTTPS : ::protobuf::LogEntry::HTTP;
    values.host = facts_.host;
    values.path = facts_.target;
    values.proto = facts_.proto;
    values.remote_address = facts_.remote_address;
    values.user_agent = facts_.user_agent;
    char elapsed_text[kDurationTextMax];
    if (written_) {
      values.status = status_;
      values.bytes = bytes_;
      values.elapsed = elapsed_.count();
      values.elapsed_ui = std::string_view(elapsed_text, FormatDuration(elapsed_, elapsed_text));
    }
    values.panic = panic;
    // A text that is not valid UTF-8 goes out repaired, so a record is never lost to a bad byte.
    std::string repaired[std::size(kRecordTexts)];
    for (std::size_t i = 0; i < std::size(kRecordTexts); ++i) {
      std::string_view& text = values.*kRecordTexts[i];
      if (!platform::IsValidUTF8(text)) text = repaired[i] = platform::ToValidUTF8(text);
    }

    thread_local Scratch shared;
    std::optional<Scratch> own;  // only when a logger prints a record while printing one
    Scratch& scratch = shared.busy ? own.emplace() : shared;
    struct Done {
      Scratch& scratch;
      ~Done() {
        scratch.busy = false;
        // A rare huge record does not keep its memory.
        if (scratch.payload.capacity() > 64 * 1024) {
          std::string().swap(scratch.payload);
          std::string().swap(scratch.bytes);
        }
      }
    } done{scratch};
    scratch.busy = true;
    scratch.bytes.clear();
    AppendRecordWire(values, &scratch.bytes);
    scratch.payload.clear();
    platform::AppendBase64(scratch.bytes, &scratch.payload);
    formatter_->Logger->Print(scratch.payload);
  }

  const DefaultLogFormatter* formatter_;
  RequestFacts facts_;
  bool written_ = false;
  int status_ = 0;
  std::int64_t bytes_ = 0;
  std::chrono::nanoseconds elapsed_{0};
};

std::uint64_t NextPathMetricNamesID() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

DefaultLogFormatter::DefaultLogFormatter(std::shared_ptr<LoggerInterface> logger)
    : Logger(std::move(logger)) {}

std::shared_ptr<LogEntry> DefaultLogFormatter::NewLogEntry(RequestFacts facts) {
  return std::make_shared<DefaultLogEntry>(*this, std::move(facts));
}

std::shared_ptr<LogEntry> LogFormatter::NewLogEntryFilled(const std::function<void(RequestFacts&)>& fill) {
  RequestFacts facts;
  fill(facts);
  return NewLogEntry(std::move(facts));
}

namespace {

// Printed records kept by a thread for its next ones.
using EntryShelf = platform::ObjectShelf<DefaultLogEntry, 64>;
// A record holding long texts (a huge target) is not kept, so the shelf stays small.
constexpr std::size_t kMaxKeptTextCapacity = 4096;

// The deleter of a record from the shelf: back to the shelf of the thread that lets go of it.
struct ShelveEntry {
  void operator()(DefaultLogEntry* entry) const noexcept {
    std::unique_ptr<DefaultLogEntry> owned(entry);
    if (owned->TextCapacity() <= kMaxKeptTextCapacity) EntryShelf::Put(std::move(owned));
  }
};

}  // namespace

std::shared_ptr<LogEntry> DefaultLogFormatter::NewLogEntryFilled(const std::function<void(RequestFacts&)>& fill) {
  std::unique_ptr<DefaultLogEntry> entry = EntryShelf::Take();
  if (entry) {
    entry->Reuse(*this);
  } else {
    entry = std::make_unique<DefaultLogEntry>(*this, RequestFacts{});
  }
  // The record's shared count comes from a recycled block too.
  DefaultLogEntry* facts_holder = entry.get();
  std::shared_ptr<DefaultLogEntry> owned(entry.release(), ShelveEntry{}, platform::RecyclingAllocator<char, 64, 64>{});
  fill(facts_holder->MutableFacts());
  return owned;
}

PathMetricNames::PathMetricNames(size_t limit, size_t length_limit)
    : id_(NextPathMetricNamesID()), limit_(limit), length_limit_(length_limit) {}

std::string_view PathMetricNames::Name(std::string_view target) {
  if (target.size() > length_limit_) return kOverflow;
  // Each thread remembers the names of the targets it has seen named, so the steady state of
  // a busy site takes no lock and builds no text; only a target new to the thread asks the
  // shared set.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Seen {
    std::uint64_t owner = 0;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> names;  // target -> name
    bool complete = false;  // holds every name there will ever be
  };
  thread_local Seen seen;
  if (seen.owner != id_) {
    seen.owner = id_;
    seen.names.clear();
    // Mostly empty buckets: a target without a name of its own, as most are on a site with
    // more files than names, is told from an empty bucket without visiting any entry.
    seen.names.max_load_factor(0.25f);
    seen.complete = false;
  }
  auto it = seen.names.find(target);
  if (it == seen.names.end()) {
    // Once every name is taken the set never changes again: a thread that holds all of them
    // tells an overflowing target without asking the shared set, which a site with more
    // files than names would otherwise do for most of its requests.
    if (seen.complete) return kOverflow;
    {
      std::lock_guard lock(mutex_);
      if (known_.find(target) == known_.end()) {
        if (known_.size() < limit_) {
          known_.emplace(target);
        } else {
          seen.names.clear();
          for (const std::string& known : known_) seen.names.emplace(known, "path[" + known + "]");
          seen.complete = true;
          return kOverflow;
        }
      }
    }
    if (seen.names.size() >= limit_) seen.names.clear();
    std::string name;
    name.reserve(target.size() + 6);
    name.append("path[").append(target).append("]");
    it = seen.names.emplace(std::string(target), std::move(name)).first;
  }
  return it->second;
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

void RequestLogger::Finish(LogEntry& entry, std::string_view target, const ResponseRecorder& response,
                           std::chrono::nanoseconds elapsed) {
  entry.Write(response.Status(), response.BytesWritten(), elapsed);
  if (metrics_.Observe) metrics_.Observe("bytes", static_cast<double>(response.BytesWritten()));
  if (metrics_.Event) {
    metrics_.Event(path_names_.Name(target));
    metrics_.Event(StatusEvent(response.Status()));
  }
}

RequestLogger& DefaultLogger() {
  static RequestLogger* logger = new RequestLogger(
      std::make_shared<DefaultLogFormatter>(std::make_shared<StandardOutputLogLogger>()));
  return *logger;
}

}  // namespace middleware
