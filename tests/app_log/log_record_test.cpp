// Log records: each keeps exactly its bytes, whichever block holds it and whichever thread
// made it or lets it go.
#include <gtest/gtest.h>

#include <QByteArray>
#include <thread>
#include <vector>

#include "VOLogRecord.hpp"

namespace {

// Bytes that differ from record to record and from position to position.
QByteArray Bytes(int n, qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = char((n * 131 + i * 7) & 0xff);
  return bytes;
}

TEST(LogRecord, EachRecordKeepsItsBytesAcrossBlocksAndThreads) {
  // Sizes that fill blocks unevenly, end one exactly, and pass the block size (a block of its
  // own), with empty records between.
  const qsizetype sizes[] = {0, 1, 100, 333, 4096, qsizetype(VOLogRecord::kBlockSize) - 1,
                             qsizetype(VOLogRecord::kBlockSize), qsizetype(VOLogRecord::kBlockSize) + 1, 7};
  constexpr int kRecords = 3000;
  auto sizeOf = [&](int n) { return sizes[n % std::size(sizes)]; };

  // Made on a thread that ends before they are read, as a task's reader may.
  std::vector<VOLogRecord> records(kRecords);
  std::thread maker([&] {
    for (int n = 0; n < kRecords; ++n) records[size_t(n)] = VOLogRecord::copy(Bytes(n, sizeOf(n)));
  });
  maker.join();

  // The oldest half goes, as a log drops its front, while this thread makes records of its own.
  std::vector<VOLogRecord> more;
  for (int n = 0; n < kRecords / 2; ++n) {
    records[size_t(n)] = {};
    more.push_back(VOLogRecord::copy(Bytes(-n, sizeOf(n))));
  }
  for (int n = kRecords / 2; n < kRecords; ++n) {
    ASSERT_EQ(records[size_t(n)].bytes(), Bytes(n, sizeOf(n))) << "record " << n;
  }
  for (int n = 0; n < kRecords / 2; ++n) ASSERT_EQ(more[size_t(n)].bytes(), Bytes(-n, sizeOf(n))) << "record " << n;

  // A copy shares the bytes and outlives the original.
  VOLogRecord copy = records.back();
  records.clear();
  EXPECT_EQ(copy.bytes(), Bytes(kRecords - 1, sizeOf(kRecords - 1)));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
