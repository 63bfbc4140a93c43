/*
 * Checks how DescribeListChange sums up the difference between two lists as one kind of change
 * plus the indexes it touches. A table covers lists of characters, and a separate test covers
 * shared pointers.
 */
#include "foundation/list_change.hpp"

#include <gtest/gtest.h>

namespace list_change_test {

using foundation::DescribeListChange;
using foundation::ListChange;
using Kind = ListChange::Kind;

struct Case {
  QList<char> old;
  QList<char> now;
  Kind kind;
  // Positions in the new list for an insertion, in the old list for a removal. From "ab" to "xayb"
  // they are 0 and 2, where x and y now stand. A replacement with no indexes means nothing
  // changed.
  QList<qsizetype> indexes;
};

TEST(ListChange, DescribesInsertionRemovalReplacementAndSetting) {
  const Case cases[] = {
      {{}, {'a'}, Kind::Insertion, {0}},
      {{'a', 'b'}, {'a', 'b', 'c'}, Kind::Insertion, {2}},            // appended
      {{'a', 'b'}, {'x', 'a', 'y', 'b'}, Kind::Insertion, {0, 2}},    // new places
      {{'a', 'a'}, {'a', 'a', 'a'}, Kind::Insertion, {2}},            // equal elements
      {{'a', 'b', 'c'}, {'b'}, Kind::Removal, {0, 2}},                // old places
      {{'a'}, {}, Kind::Removal, {0}},
      {{'a', 'b', 'c'}, {'a', 'x', 'c'}, Kind::Replacement, {1}},
      {{'a', 'b'}, {'a', 'b'}, Kind::Replacement, {}},                // no change
      {{'a', 'b'}, {'b', 'a'}, Kind::Replacement, {0, 1}},
      {{'a', 'b'}, {'c', 'd', 'e'}, Kind::Setting, {}},               // no single kind fits
      {{'a', 'b', 'c'}, {'c', 'a'}, Kind::Setting, {}},
  };
  for (const Case& c : cases) {
    const ListChange change = DescribeListChange(c.old, c.now);
    // A QList<char> has no terminating zero, so the size must be passed along with the data.
    SCOPED_TRACE(QString::fromLatin1(c.old.data(), c.old.size()).toStdString() + " -> " +
                 QString::fromLatin1(c.now.data(), c.now.size()).toStdString());
    EXPECT_EQ(change.kind, c.kind);
    EXPECT_EQ(change.indexes, c.indexes);
  }
}

TEST(ListChange, ComparesPointersByIdentity) {
  // Both point to 1, so a comparison of the pointed-to values would report no change and leave the
  // indexes empty.
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(1);
  const ListChange change = DescribeListChange(QList<std::shared_ptr<int>>{a}, QList<std::shared_ptr<int>>{b});
  EXPECT_EQ(change, (ListChange{Kind::Replacement, {0}})) << "equal values, different objects";
}

}  // namespace list_change_test
