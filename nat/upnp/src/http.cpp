/*
 * Performs the HTTP requests of the UPnP code through libcurl, loaded by way of Curl. HTTPGet and
 * HTTPPost both go through Perform, which sets up a fresh handle per request, lets OnBody and
 * OnHeader fill the response through a shared Exchange, and turns transfer failures into errors.
 * An HTTP status such as 404 is not an error here, so callers must check the status themselves.
 * The limits are process-wide, guarded by a mutex and handed out as copies.
 */
#include "upnp/http.hpp"

#include <algorithm>
#include <mutex>

#include "curl_library.hpp"
#include "platform/error.hpp"

namespace upnp {
namespace {

// A local static is built on first use, in a thread-safe way, so the limits also work when called
// during static initialisation.
std::mutex& LimitsLock() {
  static std::mutex lock;
  return lock;
}

Limits& LimitsValue() {
  static Limits limits;
  return limits;
}

// What the two callbacks share with Perform. The response belongs to Perform's caller, and the
// struct must outlive the transfer.
struct Exchange {
  std::size_t cap = 0;
  bool overflow = false;
  HTTPResponse* response = nullptr;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  // Filling the cap exactly is allowed: with a cap of 100 and 90 bytes held, 10 more are taken,
  // while 11 set the flag and abort.
  if (exchange->response->body.size() + n > exchange->cap) {
    exchange->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  exchange->response->body.append(data, n);
  return n;
}

// Keeps the last status line, so the text belongs to the final answer after redirects.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    auto space = line.find(' ');
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found"; a status line without a space leaves an
    // empty text.
    exchange->response->statusText = space == std::string::npos ? std::string() : line.substr(space + 1);
  }
  return n;
}

// At least 1, because libcurl reads 0 as no limit of the caller's: 0.4 ms truncates to 0 and is
// raised to 1.
long Milliseconds(platform::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<long long>(ms, 1));
}

// A null body makes this a GET; with a body it is a POST and the headers must not be null either.
// The response is reset first and may be partly filled when an error is returned.
platform::Error Perform(const char* method, const std::string& url, const std::vector<std::string>* headers,
                        const std::string* body, platform::Duration total, std::size_t cap, HTTPResponse* response) {
  *response = HTTPResponse{};
  std::string why;
  const CurlLibrary* c = Curl(&why);
  if (c == nullptr) return platform::Error(platform::Sprintf("%s \"%s\": %s", method, url.c_str(), why.c_str()));
  Limits limits = CurrentLimits();
  CURL* curl = c->easy_init();
  if (curl == nullptr) return platform::Error(platform::Sprintf("%s \"%s\": cannot start a transfer", method, url.c_str()));
  Exchange exchange{cap, false, response};
  char message[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;

  c->easy_setopt(curl, CURLOPT_URL, url.c_str());
  c->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  c->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c->easy_setopt(curl, CURLOPT_NOPROXY, "*");  // the router is on the local network
  c->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(std::min(limits.connectTimeout, total)));
  c->easy_setopt(curl, CURLOPT_TIMEOUT_MS, Milliseconds(total));
  // Lets libcurl refuse a body whose announced length is over the cap; OnBody covers answers that
  // announce none.
  c->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  c->easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  c->easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  c->easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  c->easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  c->easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  c->easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (body != nullptr) {
    for (const auto& header : *headers) list = c->slist_append(list, header.c_str());
    // curl would add these two on its own; the exchange carries only the headers given.
    list = c->slist_append(list, "Accept:");
    list = c->slist_append(list, "Expect:");
    c->easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    c->easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl doesn't copy these bytes, so the body must stay alive until the transfer is over.
    c->easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    c->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    // Only a GET follows redirects; a POST hands a 3xx status back as it is.
    c->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    c->easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    c->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }

  CURLcode code = c->easy_perform(curl);
  long status = 0;
  c->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response->status = static_cast<int>(status);
  c->slist_free_all(list);
  c->easy_cleanup(curl);

  // Tested first, since stopping in OnBody would otherwise surface as a plain write error.
  if (exchange.overflow || code == CURLE_FILESIZE_EXCEEDED) {
    return platform::Error(platform::Sprintf("%s \"%s\": answer larger than %zu bytes", method, url.c_str(), cap));
  }
  if (code != CURLE_OK) {
    // The buffer stays empty when libcurl has no details; the generic text for the code is used
    // then.
    std::string text = message[0] != 0 ? message : c->easy_strerror(code);
    return platform::Error(platform::Sprintf("%s \"%s\": %s", method, url.c_str(), text.c_str()));
  }
  return {};
}

}  // namespace

// Returns a copy, so a request keeps one consistent set of values even if SetLimits runs
// meanwhile.
Limits CurrentLimits() {
  std::lock_guard lock(LimitsLock());
  return LimitsValue();
}

void SetLimits(const Limits& limits) {
  std::lock_guard lock(LimitsLock());
  LimitsValue() = limits;
}

platform::Error HTTPGet(const std::string& url, platform::Duration total, std::size_t cap, HTTPResponse* response) {
  return Perform("Get", url, nullptr, nullptr, total, cap, response);
}

platform::Error HTTPPost(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                         platform::Duration total, std::size_t cap, HTTPResponse* response) {
  return Perform("Post", url, &headers, &body, total, cap, response);
}

}  // namespace upnp
