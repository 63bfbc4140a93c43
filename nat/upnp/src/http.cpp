#include "upnp/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "platform/error.hpp"

namespace upnp {
namespace {

std::mutex& LimitsLock() {
  static std::mutex lock;
  return lock;
}

Limits& LimitsValue() {
  static Limits limits;
  return limits;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  std::size_t cap = 0;
  bool overflow = false;
  HTTPResponse* response = nullptr;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t n = size * count;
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
    exchange->response->statusText = space == std::string::npos ? std::string() : line.substr(space + 1);
  }
  return n;
}

long Milliseconds(platform::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<long long>(ms, 1));
}

platform::Error Perform(const char* method, const std::string& url, const std::vector<std::string>* headers,
                        const std::string* body, platform::Duration total, std::size_t cap, HTTPResponse* response) {
  GlobalInit();
  *response = HTTPResponse{};
  Limits limits = CurrentLimits();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return platform::Error(platform::Sprintf("%s \"%s\": cannot start a transfer", method, url.c_str()));
  Exchange exchange{cap, false, response};
  char message[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // the router is on the local network
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(std::min(limits.connectTimeout, total)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, Milliseconds(total));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (body != nullptr) {
    for (const auto& header : *headers) list = curl_slist_append(list, header.c_str());
    // curl would add these two on its own; the exchange carries only the headers given.
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response->status = static_cast<int>(status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  if (exchange.overflow || code == CURLE_FILESIZE_EXCEEDED) {
    return platform::Error(platform::Sprintf("%s \"%s\": answer larger than %zu bytes", method, url.c_str(), cap));
  }
  if (code != CURLE_OK) {
    std::string text = message[0] != 0 ? message : curl_easy_strerror(code);
    return platform::Error(platform::Sprintf("%s \"%s\": %s", method, url.c_str(), text.c_str()));
  }
  return {};
}

}  // namespace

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
