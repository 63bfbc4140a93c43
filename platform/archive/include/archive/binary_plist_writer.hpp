#pragma once
// Writes a property-list tree in the binary form, byte for byte as the property-list library's
// own writer does (objects numbered in the order a depth-first walk meets them, a dictionary's
// keys and values alternating; equal texts, keys, numbers, flags and identifiers written once;
// arrays, dictionaries and data never shared; the narrowest reference and offset widths), but
// finding repeated values in a hash map: the library's table keeps texts that end alike in one
// chain, so a document of tens of thousands of user names took it most of a second.
//
// The bytes must stay the library's: a document's settings signature covers the settings as
// written, by this writer when it was saved and again when it is opened.
#include <QByteArray>
#include <optional>

typedef void* plist_t;

namespace archive {

// The binary form of `root`, or nothing for a tree holding a node this writer does not write
// (a date); the caller then uses the library's writer. Numbers are written as 64-bit ones,
// as the library makes them.
std::optional<QByteArray> WriteBinaryPlist(plist_t root);

}  // namespace archive
