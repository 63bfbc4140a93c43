#pragma once
// Texts by dotted key from a bundle's default string table (Localizable.json: one JSON
// object of key to text). A missing table or entry gives the key itself.
#include <QString>

#include "foundation/bundle.hpp"

namespace foundation {

// The text of `key` in the main bundle's default table.
QString LocalizedString(const QString& key);
// The text of `key` in `bundle`'s default table.
QString LocalizedString(const Bundle& bundle, const QString& key);

}  // namespace foundation
