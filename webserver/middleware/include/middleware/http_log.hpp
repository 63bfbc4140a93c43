#pragma once
// The request log as a middleware of the HTTP router: every request that passes it gets one
// "[log]" record once its response has been sent (or has failed), with the real status, body
// bytes and elapsed time, sendfile bodies included.
#include "middleware/request_log.hpp"
#include "platform/http/handler.hpp"

namespace middleware {

// The DefaultLogger middleware; what the file router installs.
platform::http::Handler Logger(platform::http::Handler next);

// The same around any RequestLogger.
platform::http::Middleware RequestLoggerMiddleware(RequestLogger& logger);

// The record handle of a request that passed the log middleware, or null.
LogEntry* LogEntryOf(const platform::http::Request& r);

// Routes the request log's metrics into the process-wide registry under "middleware.".
void RecordMetricsInDefaultRegistry(RequestLogger& logger);

}  // namespace middleware
