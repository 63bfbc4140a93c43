#pragma once
// What changed between the old and the new value of a list property.
//
// List properties are never changed in place: each change stores a new list and announces
// the old list, the new list and a ListChange. Observers that keep rows (views, models) use
// the kind and the indexes; others can ignore them.
//
//   void VeskActivityController::setActivities(QList<Item> activities) {
//     QList<Item> old = std::exchange(activities_, std::move(activities));
//     emit activitiesChanged(old, activities_, foundation::DescribeListChange(old, activities_));
//   }
#include <QList>
#include <QMetaType>
#include <QtGlobal>

namespace foundation {

struct ListChange {
  enum class Kind {
    // The lists differ in a way that none of the other kinds describes (or nothing changed,
    // when `indexes` is empty and the lists are equal): take the new list whole.
    Setting,
    // Elements were inserted; `indexes` are their places in the new list, ascending.
    Insertion,
    // Elements were removed; `indexes` are their places in the old list, ascending.
    Removal,
    // Elements were replaced in place; `indexes` are their places (both lists), ascending.
    Replacement,
  };
  Kind kind = Kind::Setting;
  QList<qsizetype> indexes;

  friend bool operator==(const ListChange& a, const ListChange& b) {
    return a.kind == b.kind && a.indexes == b.indexes;
  }
};

// The change from `old` to `now`, elements compared with ==: an insertion when `old` is
// `now` without some elements, a removal the other way round, a replacement when both have
// the same length, otherwise a setting. Equal lists give a replacement of no indexes.
template <class T>
ListChange DescribeListChange(const QList<T>& old, const QList<T>& now) {
  ListChange change;
  const QList<T>& longer = now.size() >= old.size() ? now : old;
  const QList<T>& shorter = now.size() >= old.size() ? old : now;
  if (old.size() == now.size()) {
    change.kind = ListChange::Kind::Replacement;
    for (qsizetype i = 0; i < now.size(); ++i) {
      if (!(old[i] == now[i])) change.indexes.append(i);
    }
    return change;
  }
  // Walk both: every element of the longer list that the shorter one does not match at the
  // same point is an insertion (or removal). If the shorter list runs out unmatched, the
  // change is no single insertion or removal.
  qsizetype j = 0;
  for (qsizetype i = 0; i < longer.size(); ++i) {
    if (j < shorter.size() && longer[i] == shorter[j]) {
      ++j;
    } else {
      change.indexes.append(i);
    }
  }
  if (j != shorter.size()) return ListChange{};
  change.kind = now.size() > old.size() ? ListChange::Kind::Insertion : ListChange::Kind::Removal;
  return change;
}

}  // namespace foundation

Q_DECLARE_METATYPE(foundation::ListChange)
