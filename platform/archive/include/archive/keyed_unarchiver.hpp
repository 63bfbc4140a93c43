#pragma once
// Reads a keyed archive written in the form KeyedArchiver writes. Opening checks the
// whole archive at once, so a reader never meets a damaged value later: the property list
// is bounded and well formed (see Limits), the archive names the keyed archiver, every
// object reference is in range, no object holds itself, and every object is of a kind an
// archive value may have (array, set, dictionary from text, data, text, number, null).
// An archive that fails any of this is refused whole.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

#include "archive/limits.hpp"
#include "archive/value.hpp"
#include "foundation/error.hpp"

namespace archive {

class KeyedUnarchiver {
 public:
  // Error codes of the domain "KeyedUnarchiver".
  enum Code { NotAnArchive = 1, TooLarge = 2, Damaged = 3, ClassNotAllowed = 4 };

  // The archive in `bytes`, or nothing with the reason in `error`.
  static std::optional<KeyedUnarchiver> Open(const QByteArray& bytes, const Limits& limits = {},
                                             foundation::Error* error = nullptr);

  bool contains(const QString& key) const { return values_.contains(key); }
  // The value under `key`; null when the key is absent.
  Value value(const QString& key) const { return values_.value(key); }
  QStringList keys() const { return values_.keys(); }

 private:
  QHash<QString, Value> values_;
};

}  // namespace archive
