#pragma once
// The scheme number of a request as a word: HTTP (0, and any value that is no number), HTTPS
// (1), or the unknown-scheme text filled with the number.
#include "VOLogFormatter.hpp"

class VOLogSchemeFormatter : public VOLogFormatter {
 public:
  QString stringForObjectValue(const QVariant& value) const override;
};
