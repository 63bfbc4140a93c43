/*
 * Sends one JSON POST through libcurl and blocks until it ends. PostJSON checks the scheme, sets
 * up a handle and runs it, while OnBody collects the reply through an Exchange that points into
 * the caller's Reply. The outcome is then sorted by whether a status arrived: without one the
 * function returns an error, with one it returns success and puts a body failure in `readError`.
 */
#include "client/post.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace client {
namespace {

// Shared between PostJSON and OnBody for one transfer. It lives on PostJSON's stack and does not
// own `body`.
struct Exchange {
  std::size_t cap = 0;
  // Tells a stop at the cap from other failures, as libcurl reports an error code for both.
  bool overflow = false;
  std::string* body = nullptr;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  // A chunk that would pass the cap is dropped whole: with a cap of 10 and 8 bytes held, a chunk
  // of 4 leaves the body at 8.
  if (exchange->body->size() + n > exchange->cap) {
    exchange->overflow = true;
    return 0;  // ends the transfer
  }
  exchange->body->append(data, n);
  return n;
}

// A variable set to the empty string counts as unset.
const char* Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

platform::Error PostJSON(const std::string& url, const std::string& json, platform::Duration timeout, std::size_t cap,
                         Reply* reply) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  *reply = Reply{};
  auto fail = [&](const std::string& why) { return platform::Error("Post \"" + url + "\": " + why); };

  std::string scheme = url.substr(0, url.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  // Without a colon, `scheme` holds the whole URL, so that case is tested separately and quoted as
  // an empty scheme.
  if (url.find(':') == std::string::npos || (scheme != "http" && scheme != "https")) {
    return fail("unsupported protocol scheme \"" + (url.find(':') == std::string::npos ? std::string() : scheme) + "\"");
  }

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("cannot start a transfer");
  Exchange exchange{cap, false, &reply->body};
  // Must outlive the handle that writes to it. It starts empty so that a missing message can be
  // recognised below.
  char message[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // A header without a value removes it, so libcurl does not wait for a "100 Continue" before
  // sending the body.
  headers = curl_slist_append(headers, "Expect:");

  // libcurl takes zero as no time limit, so a time-out under one millisecond is raised to 1.
  auto millis = std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for time-outs, which matters because other tasks run in this
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(millis));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust roots are the system's unless the environment names others.
  if (const char* file = Environment("SSL_CERT_FILE")) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    // With a file alone, the default directory is cleared so that it adds no further roots.
    if (Environment("SSL_CERT_DIR") == nullptr) curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (const char* dir = Environment("SSL_CERT_DIR")) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy this data, so `json` must stay unchanged until the transfer ends. The
  // explicit size lets it hold zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  std::string why = message[0] != 0 ? message : curl_easy_strerror(code);
  // A status means that response headers came. A time-out halfway through a 200 body therefore
  // goes to `readError`, not to the returned error.
  if (status == 0) {
    return fail(code == CURLE_OK ? "no reply" : why);
  }
  reply->status = static_cast<int>(status);
  // Tested before `code`, because stopping in OnBody also makes the transfer fail, with a less
  // telling message.
  if (exchange.overflow) {
    reply->readError = platform::Error(platform::Sprintf("reply larger than %zu bytes", cap));
  } else if (code != CURLE_OK) {
    reply->readError = platform::Error(why);
  }
  return {};
}

}  // namespace client
