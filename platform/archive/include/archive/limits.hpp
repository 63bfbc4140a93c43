#pragma once
// Bounds on what an archive reader accepts. Archives come from files and from other
// programs through the clipboard, so every reader is bounded before it allocates.
#include <QtGlobal>

namespace archive {

struct Limits {
  // The archive's own size in bytes.
  qint64 maximumBytes = 8 << 20;
  // Containers nested inside each other, in the property list and in the archive's objects.
  int maximumDepth = 32;
  // Values once shared references are counted at every place they appear: a few hundred
  // bytes of shared references can otherwise stand for billions of values.
  qint64 maximumValues = 1'000'000;
  // Bytes of texts and data, counted the same way.
  qint64 maximumExpandedBytes = 64 << 20;
};

}  // namespace archive
