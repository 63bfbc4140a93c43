#pragma once
// The method number of a request as the string table names it: GET (0, and any value that
// is no number) to TRACE (8), or the unknown-method text filled with the number.
#include "VOLogFormatter.hpp"

class VOLogHTTPMethodFormatter : public VOLogFormatter {
 public:
  QString stringForObjectValue(const QVariant& value) const override;
};
