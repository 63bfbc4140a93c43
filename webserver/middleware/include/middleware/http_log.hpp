#pragma once
// The request log as a middleware of the HTTP router: every request that passes it gets one
// "[log]" record once its response has been sent (or has failed), with the real status, body
// bytes and elapsed time, sendfile bodies included.
#include <cstddef>

#include "middleware/request_log.hpp"
#include "platform/http/handler.hpp"

namespace middleware {

// The DefaultLogger middleware; what the file router installs.
platform::http::Handler Logger(platform::http::Handler next);

// The same around any RequestLogger.
platform::http::Middleware RequestLoggerMiddleware(RequestLogger& logger);

// Records a request that the HTTP server answered itself, before any middleware saw it (see
// ServerOptions::own_answer), in the DefaultLogger: one record like any other, with an
// elapsed time of 0.
void LogOwnAnswer(const platform::http::Request& r, int status, std::size_t bytes);

// The record handle of a request that passed the log middleware, or null.
LogEntry* LogEntryOf(const platform::http::Request& r);

// Routes the request log's metrics into the process-wide registry under "middleware.".
void RecordMetricsInDefaultRegistry(RequestLogger& logger);

}  // namespace middleware
