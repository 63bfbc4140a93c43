#pragma once
// Errors as values, the way the service programs hand failures to their callers:
// an empty Error means success, anything else carries the text a person reads.
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const Error& a, const Error& b) { return a.set_ == b.set_ && a.text_ == b.text_; }

 private:
  std::string text_;
  bool set_ = false;
};

// printf-style formatting for the messages the programs print.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text of errno value `code`, as strerror gives it.
std::string ErrnoText(int code);

}  // namespace platform
