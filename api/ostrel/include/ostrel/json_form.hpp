#pragma once
// The JSON form in which the domain service's messages travel. The rules differ from
// protobuf's own JSON mapping, so the mapping is written here over the generated types:
// keys in field-number order, empty values left out, numbers as JSON numbers; when reading,
// unknown keys are ignored, keys match without regard to case (an exact match wins) and a
// value of the wrong JSON type makes the whole message unreadable.
#include <string>
#include <string_view>

#include "ostrel.pb.h"
#include "platform/error.hpp"

namespace ostrel {

std::string ToJSON(const DomainRequest& request);
std::string ToJSON(const DomainResponse& response);

platform::Error FromJSON(std::string_view text, DomainRequest* request);
platform::Error FromJSON(std::string_view text, DomainResponse* response);

}  // namespace ostrel
