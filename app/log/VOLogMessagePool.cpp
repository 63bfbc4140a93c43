#include "VOLogMessagePool.hpp"

#include <initializer_list>
#include <string>

namespace {

// The storage the message's strings hold, as far as keeping it matters.
std::size_t StringCapacity(const protobuf::LogEntry& message) {
  std::size_t capacity = 0;
  for (const std::string* text : {&message.host(), &message.path(), &message.proto(), &message.remote_address(),
                                  &message.user_agent(), &message.request_id(), &message.elapsed_ui(),
                                  &message.panic()}) {
    capacity += text->capacity();
  }
  return capacity;
}

}  // namespace

VOLogMessagePool& VOLogMessagePool::shared() {
  // Never destroyed: entries may go back to it while the application ends.
  static auto* pool = new VOLogMessagePool;
  return *pool;
}

VOLogMessagePool::Message VOLogMessagePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!messages_.empty()) {
      Message message = std::move(messages_.back());
      messages_.pop_back();
      return message;
    }
  }
  return std::make_unique<protobuf::LogEntry>();
}

void VOLogMessagePool::give(Message message) {
  if (!message) return;
  if (StringCapacity(*message) > kLargestKept) return;
  // Emptied here, where its strings keep their storage, so that take() hands out no old text.
  message->Clear();
  std::lock_guard lock(mutex_);
  if (messages_.size() >= kCapacity) return;  // `message` is freed on the way out
  if (messages_.capacity() == 0) messages_.reserve(kCapacity);
  messages_.push_back(std::move(message));
}

std::size_t VOLogMessagePool::size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}
