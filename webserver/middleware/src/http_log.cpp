#include "middleware/http_log.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "platform/http/metrics.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace middleware {
namespace {

RequestFacts FactsOf(const platform::http::Request& r) {
  RequestFacts facts;
  facts.method.assign(r.Method());
  facts.target.assign(r.Target());
  facts.host.assign(r.Host());
  facts.proto.assign(r.Proto());
  facts.remote_address.assign(r.RemoteAddr());
  facts.user_agent.assign(r.UserAgent());
  facts.request_id = r.Context().RequestID();
  facts.tls = r.TLS();
  return facts;
}

}  // namespace

LogEntry* LogEntryOf(const platform::http::Request& r) { return r.Context().Get<LogEntry>(); }

platform::http::Middleware RequestLoggerMiddleware(RequestLogger& logger) {
  return [&logger](platform::http::Handler next) -> platform::http::Handler {
    return [&logger, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      struct Pending {
        RequestFacts facts;
        std::unique_ptr<LogEntry> entry;
      };
      auto pending = std::make_shared<Pending>();
      pending->facts = FactsOf(r);
      pending->entry = logger.Formatter().NewLogEntry(pending->facts);
      const auto start = std::chrono::steady_clock::now();
      // The record is written once the response is out, so status and bytes are final.
      w.OnFinished([&logger, pending, start](const platform::http::Request&, const platform::http::ResponseWriter& done) {
        ResponseRecorder recorder;
        if (done.Status() != 0) recorder.WriteHeader(done.Status());
        recorder.AddBytes(static_cast<std::int64_t>(done.BytesWritten()));
        try {
          logger.Finish(*pending->entry, pending->facts, recorder, std::chrono::steady_clock::now() - start);
        } catch (...) {
          // A record that cannot be written never takes the connection down.
        }
      });
      r.Context().Set<LogEntry>(pending->entry.get());
      next(w, r);
    };
  };
}

platform::http::Handler Logger(platform::http::Handler next) {
  static const platform::http::Middleware middleware = RequestLoggerMiddleware(DefaultLogger());
  return middleware(std::move(next));
}

void RecordMetricsInDefaultRegistry(RequestLogger& logger) {
  auto& registry = platform::metrics::Registry::Default();
  Metrics metrics;
  metrics.Observe = [&registry](std::string_view name, double value) {
    registry.Observe("middleware." + std::string(name), static_cast<std::int64_t>(value));
  };
  metrics.Event = [&registry](std::string_view name) { registry.Mark("middleware." + std::string(name)); };
  logger.SetMetrics(std::move(metrics));
}

}  // namespace middleware
