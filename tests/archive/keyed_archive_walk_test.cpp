// How far the reader walks libplist's lists. libplist answers an array member by index by
// walking the list from its start, so a reader that asks member by member spends time in
// the square of the archive's size; this test links the reader with a counting stand-in
// for that call (-Wl,--wrap) and checks that reading stays linear.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <QByteArray>
#include <map>

#include "archive/keyed_archiver.hpp"
#include "archive/keyed_unarchiver.hpp"

namespace {
// List positions stepped over by item-by-index calls since the last reset.
unsigned long long walked = 0;
}  // namespace

extern "C" plist_t __real_plist_array_get_item(plist_t node, uint32_t n);
extern "C" plist_t __wrap_plist_array_get_item(plist_t node, uint32_t n) {
  walked += n;
  return __real_plist_array_get_item(node, n);
}

namespace {

using archive::Value;

TEST(KeyedArchiveWalk, ReadingVisitsEachObjectOnce) {
  constexpr int kEntries = 5000;
  std::map<QString, Value> entries;
  std::vector<Value> list;
  for (int i = 0; i < kEntries; ++i) {
    entries[QStringLiteral("user%1").arg(i)] = Value::Text(QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')));
    list.push_back(Value::Integer(i));
  }
  archive::KeyedArchiver archiver;
  archiver.encodeObject(QStringLiteral("users"), Value::Dictionary(entries));
  archiver.encodeObject(QStringLiteral("numbers"), Value::Array(list));
  const QByteArray bytes = archiver.finishEncoding();

  walked = 0;
  foundation::Error error;
  auto unarchiver = archive::KeyedUnarchiver::Open(bytes, {}, &error);
  ASSERT_TRUE(unarchiver) << error.text().toStdString();
  EXPECT_EQ(unarchiver->value(QStringLiteral("users")).keys().size(), kEntries);
  EXPECT_EQ(unarchiver->value(QStringLiteral("numbers")).items().size(), size_t(kEntries));
  // About 3 × kEntries objects and 3 member lists of kEntries: a reader that asks by index
  // walks about 10^8 positions; one that iterates walks none.
  EXPECT_LE(walked, 4ULL * kEntries) << "list positions walked";
}

}  // namespace
