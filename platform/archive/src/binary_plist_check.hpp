#pragma once
// Checks the structure of a binary property list before it is parsed: the trailer and
// the offset table are in range, every object lies inside the object area, every
// reference is in range, no container holds itself, nesting is bounded, dictionary keys
// are texts, and the tree the parser would build (shared references copied out) stays
// within the limits. Only the kinds a keyed archive uses pass: flags, whole and real
// numbers, data, texts, references, arrays and dictionaries.
#include <QString>
#include <string_view>

#include "archive/limits.hpp"

namespace archive {

// An empty text when the bytes may be parsed; otherwise why not.
QString CheckBinaryPropertyList(std::string_view bytes, const Limits& limits);

}  // namespace archive
