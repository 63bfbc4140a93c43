#pragma once
// A request's time stamp (seconds since 1970, or a date) as a cell text in the user's
// language: the short date, or the words for today and yesterday, and the time with seconds.
// The locale's forms are read once per process. Any other value gives a null text.
#include "VOLogFormatter.hpp"

class VOLogDateFormatter : public VOLogFormatter {
 public:
  QString stringForObjectValue(const QVariant& value) const override;
};
