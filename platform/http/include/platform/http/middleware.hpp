#pragma once
// The middlewares that every router of the service shares.
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http {

// Request identifier: the "X-Request-Id" header when present, else RequestIDPrefix(), "-"
// and a process-wide counter from 1 with at least six digits ("host/AbCdEfGhIj-000001").
// Stored in r.Context().RequestID().
Handler RequestID(Handler next);
// The per-process prefix: the host name (or "localhost"), "/" and ten random characters
// from the standard base64 alphabet without "+" and "/".
const std::string& RequestIDPrefix();

// Real client address: "X-Real-IP", else the part of "X-Forwarded-For" before the first
// ", ", else the connection's address; it replaces r.RemoteAddr().
Handler RealIP(Handler next);

// Failure recovery: an exception from a later handler is reported on standard error with a
// stack trace, and the answer becomes 500 with an empty body (whatever the handler had set).
// AbortHandler ends the connection quietly. The server goes on either way.
Handler Recoverer(Handler next);

}  // namespace platform::http
