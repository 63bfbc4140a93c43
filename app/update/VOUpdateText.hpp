#pragma once
// The update's texts in the user's language, by their key.
#include <QString>

#include "foundation/localized_string.hpp"

namespace vo_update {

inline QString Text(const char* key) { return foundation::LocalizedString(QString::fromUtf8(key)); }

}  // namespace vo_update
