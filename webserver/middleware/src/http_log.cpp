#include "middleware/http_log.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/http/metrics.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace middleware {
namespace {

// Writes the request's facts into `facts`, whose texts keep their memory when they have room.
void FillFacts(const platform::http::Request& r, RequestFacts& facts) {
  facts.method.assign(r.Method());
  facts.target.assign(r.Target());
  facts.host.assign(r.Host());
  facts.proto.assign(r.Proto());
  facts.remote_address.assign(r.RemoteAddr());
  facts.user_agent.assign(r.UserAgent());
  facts.request_id.assign(r.Context().RequestID());
  facts.tls = r.TLS();
}

std::shared_ptr<LogEntry> NewEntryFor(RequestLogger& logger, const platform::http::Request& r) {
  return logger.Formatter().NewLogEntryFilled([&r](RequestFacts& facts) { FillFacts(r, facts); });
}

}  // namespace

LogEntry* LogEntryOf(const platform::http::Request& r) { return r.Context().Get<LogEntry>(); }

platform::http::Middleware RequestLoggerMiddleware(RequestLogger& logger) {
  return [&logger](platform::http::Handler next) -> platform::http::Handler {
    return [&logger, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      // The record is written once the response is out, so status and bytes are final. The
      // callback owns the record: when the connection drops its callbacks without running
      // them, the record goes with them.
      struct Finisher {
        RequestLogger* logger;
        std::shared_ptr<LogEntry> entry;
        std::chrono::steady_clock::time_point start;
        void operator()(const platform::http::Request& request, const platform::http::ResponseWriter& done) const {
          ResponseRecorder recorder;
          if (done.Status() != 0) recorder.WriteHeader(done.Status());
          recorder.AddBytes(static_cast<std::int64_t>(done.BytesWritten()));
          try {
            logger->Finish(*entry, request.Target(), recorder, std::chrono::steady_clock::now() - start);
          } catch (...) {
            // A record that cannot be written never takes the connection down.
          }
        }
      };
      std::shared_ptr<LogEntry> entry = NewEntryFor(logger, r);
      LogEntry* handle = entry.get();
      w.OnFinished(Finisher{&logger, std::move(entry), std::chrono::steady_clock::now()});
      r.Context().Set<LogEntry>(handle);
      next(w, r);
    };
  };
}

void LogOwnAnswer(const platform::http::Request& r, int status, std::size_t bytes) {
  RequestLogger& logger = DefaultLogger();
  std::shared_ptr<LogEntry> entry = NewEntryFor(logger, r);
  ResponseRecorder recorder;
  recorder.WriteHeader(status);
  recorder.AddBytes(static_cast<std::int64_t>(bytes));
  logger.Finish(*entry, r.Target(), recorder, std::chrono::nanoseconds(0));
}

platform::http::Handler Logger(platform::http::Handler next) {
  static const platform::http::Middleware middleware = RequestLoggerMiddleware(DefaultLogger());
  return middleware(std::move(next));
}

void RecordMetricsInDefaultRegistry(RequestLogger& logger) {
  static platform::metrics::Scope scope(platform::metrics::Registry::Default(), "middleware");
  Metrics metrics;
  metrics.Observe = [](std::string_view name, double value) {
    static platform::metrics::Value& bytes = scope.GetValue("bytes");
    auto& target = name == "bytes" ? bytes : scope.GetValue(name);
    target.Observe(static_cast<std::int64_t>(value));
  };
  metrics.Event = [](std::string_view name) {
    // Names stay valid for the life of the registry; each thread keeps the ones it used, so
    // a request marks its events without a lock. The cache is bounded like the registry.
    struct Hash {
      using is_transparent = void;
      size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    thread_local std::unordered_map<std::string, platform::metrics::Event*, Hash, std::equal_to<>> events;
    auto it = events.find(name);
    if (it == events.end()) {
      if (events.size() >= 4096) events.clear();
      it = events.emplace(std::string(name), &scope.GetEvent(name)).first;
    }
    it->second->Mark();
  };
  logger.SetMetrics(std::move(metrics));
}

}  // namespace middleware
