/*
 * Wraps a handler in another that does some work and then calls the wrapped one with the same
 * writer and request. One wrapper settles the request's id, another replaces its remote address,
 * and the third turns exceptions into a 500 response. The first two change the request itself, so
 * what they set is seen by the handlers inside them and by the failure report. Generated ids share
 * one prefix per process and one atomic counter.
 */
#include "platform/http/middleware.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <typeinfo>

#include "platform/line_writer.hpp"

namespace platform::http {

namespace {

std::string MakePrefix() {
  char host[256] = {};
  std::string name;
  // Passing one byte less than the buffer keeps the last zero in place, so a truncated name is
  // still terminated.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    name = host;
  } else {
    name = "localhost";
  }
  static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device random;
  std::string tail;
  // Twelve bytes give 16 characters without padding, so a draw fails only if more than six of them
  // are "+" or "/". Three bytes of 255, for example, give "////" and add nothing to the tail.
  while (tail.size() < 10) {
    // Standard base64 of 12 random bytes, without "+" and "/"; draw again until ten remain.
    unsigned char bytes[12];
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    std::string text;
    for (int i = 0; i < 12; i += 3) {
      unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kBase64[(v >> shift) & 63]);
    }
    tail.clear();
    for (char c : text) {
      if (c != '+' && c != '/') tail.push_back(c);
    }
  }
  return name + "/" + tail.substr(0, 10);
}

// Relaxed order suffices because the ids need only distinct numbers; no other data is published
// through the counter.
std::atomic<std::uint64_t> g_request_counter{0};

}  // namespace

const std::string& RequestIDPrefix() {
  static const std::string prefix = MakePrefix();
  return prefix;
}

Handler RequestID(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string_view given = r.Header().Get("X-Request-Id");
    if (!given.empty()) {
      r.Context().SetRequestID(given);
    } else {
      std::uint64_t n = g_request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
      char digits[24];
      char* end = digits + sizeof digits;
      char* p = end;
      // Digits are written backwards from the end and padded with zeros to six: 42 becomes
      // "000042", while 1234567 keeps its seven digits. The longest 64-bit value has 20, which
      // fits the buffer.
      do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
      } while (n != 0 || end - p < 6);
      std::string& id = r.Context().MutableRequestID();
      id.assign(RequestIDPrefix()).append(1, '-').append(p, static_cast<std::size_t>(end - p));
    }
    next(w, r);
  };
}

Handler RealIP(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (r.Header().Has("X-Real-IP")) {
      r.SetRemoteAddr(r.Header().Get("X-Real-IP"));
    } else if (r.Header().Has("X-Forwarded-For")) {
      std::string_view list = r.Header().Get("X-Forwarded-For");
      // The first entry is taken, so "a, b" gives "a"; without a separator, find returns npos and
      // substr keeps the whole list.
      r.SetRemoteAddr(list.substr(0, list.find(", ")));
    }
    next(w, r);
  };
}

namespace {

void ReportFailure(const Request& r, const char* what) {
  std::string report = "panic: ";
  report += what;
  report += " (serving ";
  report += r.Method();
  report += " for ";
  report += r.RemoteAddr();
  report += ")";
  WriteErrorLine(report);
  // The stack of the recovery point, which names the handler chain that failed.
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  if (symbols != nullptr) {
    for (int i = 0; i < count; ++i) WriteErrorLine(std::string("\t") + symbols[i]);
    // backtrace_symbols allocates the array and its strings as one block, so only the outer
    // pointer is freed.
    std::free(symbols);
  }
}

}  // namespace

Handler Recoverer(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    try {
      next(w, r);
      return;
    } catch (const AbortHandler&) {
      w.Abort();
      return;
    } catch (const std::exception& e) {
      ReportFailure(r, e.what());
    } catch (...) {
      ReportFailure(r, "unknown exception");
    }
    // WriteHeader keeps the first status set, so the 500 takes effect only after Reset has dropped
    // the handler's partial response.
    w.Reset();
    w.WriteHeader(500);
  };
}

}  // namespace platform::http
