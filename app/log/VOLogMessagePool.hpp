#pragma once
// Decoded log messages kept for use again instead of freed.
//
//   auto message = VOLogMessagePool::shared().take();   // the reader thread parses into it
//   VOLogMessagePool::shared().give(std::move(message)); // a message nobody reads any more
//
// A busy site's log gains and loses thousands of entries a second, and each message owns a
// handful of strings. Made on the reader's thread and freed on the main thread seconds later,
// each of those strings would take the allocator's slow paths on both threads. A message that
// leaves the log comes back here instead, and the next line parsed into it reuses its
// strings' storage, so a steady flow allocates nothing per line.
//
// Any thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "server.pb.h"

class VOLogMessagePool {
 public:
  using Message = std::unique_ptr<protobuf::LogEntry>;

  // How many messages the pool keeps at most: more than one hand-over's worth of a busy
  // site. Messages given beyond it are freed.
  static constexpr std::size_t kCapacity = 32768;
  // A message whose strings grew past this many bytes is freed rather than kept: one long
  // request must not keep its storage for ever.
  static constexpr std::size_t kLargestKept = 1024;

  // The pool of the application's logs.
  static VOLogMessagePool& shared();

  // A message to parse into: one given back earlier, still holding its old fields (parsing
  // replaces every one of them), or a new one.
  Message take();
  // Keeps `message` for a later take(), or frees it; nothing for null.
  void give(Message message);
  // Whether a message is small enough to be kept (kLargestKept). Reading its strings is what
  // it costs, so it is best asked while they are still in the cache.
  static bool keepable(const protobuf::LogEntry& message);
  // give() for a message that keepable() accepted earlier: an entry that ends long after it
  // was made would find its message's strings out of the cache.
  void giveKeepable(Message message);
  // Each thread keeps up to this many messages of its own, so that a reader that drops the
  // oldest lines of a small log parses the next line into one of them without a lock, and
  // the pool's lock is taken once per so many messages otherwise.
  static constexpr std::size_t kThreadBatch = 64;

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
};
