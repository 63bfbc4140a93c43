/*
 * Packs several clipboard items into one QMimeData, unpacks them again and compares the two. The
 * tests build source items with a text form and a record form, hand borrowed pointers to
 * MimeDataWithItems and read the result back through PasteboardItems. The last test writes the
 * CBOR by hand under the items type, so it exercises the reading side alone.
 */
#include "foundation/pasteboard.hpp"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>

namespace {

using foundation::MimeDataWithItems;
using foundation::PasteboardItems;

std::unique_ptr<QMimeData> Item(const QString& text, const QByteArray& record) {
  auto item = std::make_unique<QMimeData>();
  item->setText(text);
  item->setData("application/x-record", record);
  return item;
}

TEST(PasteboardItems, SeveralItemsComeBackInOrderWithEveryForm) {
  // This text already ends in a newline, so the joined text has a single line break after it;
  // "two" has none and gets one.
  auto first = Item("one\n", "1");
  auto second = Item("two", "2");
  auto third = Item("three", "3");
  // The null entry is left out, not kept as an empty item: four pointers give three items.
  auto data = MimeDataWithItems({first.get(), nullptr, second.get(), third.get()});

  // Programs that read text get every item, one after the other; the record type alone
  // would be one item's, so it is not offered at the top.
  EXPECT_EQ(data->text(), "one\ntwo\nthree");
  EXPECT_FALSE(data->hasFormat("application/x-record"));

  auto items = PasteboardItems(*data);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->data("application/x-record"), "1");
  EXPECT_EQ(items[1]->text(), "two");
  EXPECT_EQ(items[2]->data("application/x-record"), "3");
}

TEST(PasteboardItems, OneItemIsAlsoOfferedInItsOwnForms) {
  auto only = Item("one", "1");
  auto data = MimeDataWithItems({only.get()});
  EXPECT_EQ(data->data("application/x-record"), "1");
  EXPECT_EQ(PasteboardItems(*data).size(), 1u);

  // Data of another program, without the items type, is one item; empty data none.
  QMimeData plain;
  plain.setText("hello");
  auto items = PasteboardItems(plain);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->text(), "hello");
  EXPECT_TRUE(PasteboardItems(QMimeData()).empty());
  EXPECT_TRUE(MimeDataWithItems({})->formats().isEmpty());
}

TEST(PasteboardItems, MalformedItemsFromOtherProgramsAreSkipped) {
  QCborMap good;
  good.insert(QStringLiteral("text/plain"), QByteArray("ok"));
  QCborMap badValue;
  // A number where bytes are expected leaves this map without a usable form, so the whole item is
  // dropped.
  badValue.insert(QStringLiteral("text/plain"), 42);
  QCborArray array{good, QStringLiteral("not a map"), badValue};
  QMimeData data;
  data.setData(foundation::kPasteboardTypeItems, QCborValue(array).toCbor());
  auto items = PasteboardItems(data);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->text(), "ok");

  QMimeData garbage;
  // The length is passed because the data holds a zero byte, at which a plain C string would end.
  garbage.setData(foundation::kPasteboardTypeItems, QByteArray("\xff\x00\x13", 3));
  EXPECT_TRUE(PasteboardItems(garbage).empty());

  QCborArray many;
  for (int i = 0; i < foundation::kMaximumPasteboardItems + 5; ++i) many.append(good);
  QMimeData flood;
  flood.setData(foundation::kPasteboardTypeItems, QCborValue(many).toCbor());
  EXPECT_EQ(qsizetype(PasteboardItems(flood).size()), foundation::kMaximumPasteboardItems);
}

}  // namespace
