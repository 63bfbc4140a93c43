#pragma once
// A request's time stamp (seconds since 1970, or a date) as a cell text: the application's
// one form of a moment (foundation::MomentText). Any other value gives a null text.
#include "VOLogFormatter.hpp"

class VOLogDateFormatter : public VOLogFormatter {
 public:
  QString stringForObjectValue(const QVariant& value) const override;
};
