#include "VOLogRecord.hpp"

#include <cstring>

namespace {

// The block this thread fills and how much of it is taken. Only this thread writes into it,
// and only past what earlier records hold, so records handed to other threads never change.
struct Filling {
  std::shared_ptr<char[]> block;
  std::size_t used = VOLogRecord::kBlockSize;
};

}  // namespace

VOLogRecord VOLogRecord::copy(QByteArrayView bytes) {
  const auto size = std::size_t(bytes.size());
  std::shared_ptr<char[]> block;
  std::size_t offset = 0;
  if (size > kBlockSize) {
    block = std::make_shared_for_overwrite<char[]>(size);
  } else {
    thread_local Filling filling;
    if (kBlockSize - filling.used < size) {
      filling.block = std::make_shared_for_overwrite<char[]>(kBlockSize);
      filling.used = 0;
    }
    block = filling.block;
    offset = filling.used;
    filling.used += size;
  }
  if (size) std::memcpy(block.get() + offset, bytes.data(), size);
  return VOLogRecord(std::move(block), std::uint32_t(offset), std::uint32_t(size));
}
