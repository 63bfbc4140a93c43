#pragma once
// The bytes of one log record (an encoded LogEntry message, or a "[log]" line's base64 text
// not decoded yet), kept inside a block of storage that many records share.
//
//   VOLogRecord record = VOLogRecord::copy(bytes);   // any thread
//   QByteArrayView kept = record.bytes();            // the same bytes, for as long as it lives
//
//   VOLogRecord::Draft draft(capacity);              // or written in place: at most capacity
//   VOLogRecord written = draft.keep(Write(draft.data()));   // bytes, then kept
//
// A busy site's log gains and loses tens of thousands of records a second on two threads: a
// reader keeps them and the main thread lets them go. One allocation per record would take the
// allocator's slow paths on both threads and scatter the log over the heap. Records are copied
// one after another into blocks each thread fills in turn; a block is freed when its last record
// ends, and since a log drops its oldest records first, its blocks go in the order they were
// filled.
//
// A record never changes. Copies share the block; a record may end on any thread.
#include <QByteArrayView>
#include <cstdint>
#include <memory>

class VOLogRecord {
 public:
  // Storage a thread fills before it starts the next block; a longer record gets a block of
  // its own.
  static constexpr std::size_t kBlockSize = std::size_t(64) << 10;

  // Room for a record of up to `capacity` bytes in this thread's current block (or a block of
  // its own), written at data(). keep() makes the record of the first bytes written; until
  // then the thread makes no other record. A draft not kept takes no room.
  class Draft {
   public:
    explicit Draft(std::size_t capacity);
    char* data() const { return block_.get() + offset_; }
    VOLogRecord keep(std::size_t size);

   private:
    std::shared_ptr<char[]> block_;
    std::size_t offset_ = 0;
    bool ownBlock_ = false;
  };

  VOLogRecord() = default;
  // A record of a copy of `bytes`, in this thread's current block.
  static VOLogRecord copy(QByteArrayView bytes);

  QByteArrayView bytes() const { return {block_.get() + offset_, qsizetype(size_)}; }

 private:
  VOLogRecord(std::shared_ptr<const char[]> block, std::uint32_t offset, std::uint32_t size)
      : block_(std::move(block)), offset_(offset), size_(size) {}

  std::shared_ptr<const char[]> block_;
  std::uint32_t offset_ = 0;
  std::uint32_t size_ = 0;
};
