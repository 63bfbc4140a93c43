#pragma once
// An HTTP status as the string table explains it ("formatter.status.<status>", filled with
// the status), or as it came when the table has no text for it.
#include "VOLogFormatter.hpp"

class VOLogStatusFormatter : public VOLogFormatter {
 public:
  QString stringForObjectValue(const QVariant& value) const override;
};
