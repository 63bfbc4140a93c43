#pragma once
// Owned file descriptors. UniqueFd closes its descriptor when it goes; FileHandle shares one
// descriptor between several owners (a task, its reader) and closes it with the last.
#include <memory>

namespace process {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);
  // A new descriptor for the same open file, close-on-exec; empty on failure (errno set).
  UniqueFd Duplicate() const;

 private:
  int fd_ = -1;
};

using FileHandle = std::shared_ptr<const UniqueFd>;

inline FileHandle MakeFileHandle(UniqueFd fd) { return std::make_shared<const UniqueFd>(std::move(fd)); }

}  // namespace process
