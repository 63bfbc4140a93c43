#include "VOLogMessagePool.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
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

namespace {
// Set once this thread's own messages are gone (its end, or the main thread's exit); an entry
// that ends later on it frees its message.
thread_local bool threadMessagesGone = false;

struct OwnMessages {
  std::vector<VOLogMessagePool::Message> messages;
  ~OwnMessages() { threadMessagesGone = true; }
};

// This thread's own messages, taken before the shared ones; null once they are gone.
std::vector<VOLogMessagePool::Message>* ThreadMessages() {
  if (threadMessagesGone) return nullptr;
  thread_local OwnMessages own;
  return &own.messages;
}
}  // namespace

VOLogMessagePool::Message VOLogMessagePool::take() {
  std::vector<Message>* own = ThreadMessages();
  if (!own) return std::make_unique<protobuf::LogEntry>();
  if (own->empty()) {
    std::lock_guard lock(mutex_);
    const std::size_t count = std::min(kThreadBatch, messages_.size());
    std::move(messages_.end() - std::ptrdiff_t(count), messages_.end(), std::back_inserter(*own));
    messages_.resize(messages_.size() - count);
  }
  if (own->empty()) return std::make_unique<protobuf::LogEntry>();
  Message message = std::move(own->back());
  own->pop_back();
  return message;
}

bool VOLogMessagePool::keepable(const protobuf::LogEntry& message) { return StringCapacity(message) <= kLargestKept; }

void VOLogMessagePool::give(Message message) {
  if (message && keepable(*message)) giveKeepable(std::move(message));
}

void VOLogMessagePool::giveKeepable(Message message) {
  if (!message) return;
  // Not emptied here: parsing into it empties it first, on the reader's thread, and the
  // entry that ends here should not touch the message's strings a second time.
  std::vector<Message>* own = ThreadMessages();
  if (!own) return;
  if (own->size() >= kThreadBatch) {
    std::lock_guard lock(mutex_);
    if (messages_.capacity() == 0) messages_.reserve(kCapacity);
    for (Message& kept : *own) {
      if (messages_.size() >= kCapacity) break;
      messages_.push_back(std::move(kept));
    }
    own->clear();  // those beyond the pool's capacity are freed
  }
  own->push_back(std::move(message));
}
