#include "VOLogRecord.hpp"

#include <cstring>

namespace {

// The block this thread fills and how much of it is taken. Only this thread writes into it,
// and only past what earlier records hold, so records handed to other threads never change.
struct Filling {
  std::shared_ptr<char[]> block;
  std::size_t used = VOLogRecord::kBlockSize;
};
thread_local Filling filling;

}  // namespace

VOLogRecord::Draft::Draft(std::size_t capacity) {
  if (capacity > kBlockSize) {
    block_ = std::make_shared_for_overwrite<char[]>(capacity);
    ownBlock_ = true;
    return;
  }
  if (kBlockSize - filling.used < capacity) {
    filling.block = std::make_shared_for_overwrite<char[]>(kBlockSize);
    filling.used = 0;
  }
  block_ = filling.block;
  offset_ = filling.used;
}

VOLogRecord VOLogRecord::Draft::keep(std::size_t size) {
  if (!ownBlock_) filling.used = offset_ + size;
  return VOLogRecord(std::move(block_), std::uint32_t(offset_), std::uint32_t(size));
}

VOLogRecord VOLogRecord::copy(QByteArrayView bytes) {
  const auto size = std::size_t(bytes.size());
  Draft draft(size);
  if (size) std::memcpy(draft.data(), bytes.data(), size);
  return draft.keep(size);
}
