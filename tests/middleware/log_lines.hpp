/*
 * Turns a captured log payload back into a protobuf entry by strict base64 decoding and parsing,
 * and keeps printed lines in memory under a mutex so that tests can read them back.
 */
#pragma once
// Test helpers: decode "[log]" payloads and capture what a logger prints.
#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <vector>

#include "middleware/request_log.hpp"

namespace logtest {

// Strict standard base64 to bytes; false when the text is not that.
inline bool DecodeBase64(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes, so its length is trimmed by the number of
  // trailing '=': "TQ==" gives n = 3, minus 2, which leaves the single byte 'M'.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  *bytes = std::move(out);
  return true;
}

inline bool DecodePayload(const std::string& payload, ::protobuf::LogEntry* entry) {
  std::string bytes;
  return DecodeBase64(payload, &bytes) && entry->ParseFromString(bytes);
}

class CapturingLogger final : public middleware::LoggerInterface {
 public:
  void Print(std::string_view line) override {
    std::lock_guard lock(mutex_);
    // Copied, because the view need not outlive the call.
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace logtest
