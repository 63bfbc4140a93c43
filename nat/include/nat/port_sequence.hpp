#pragma once
// Port functions for a mapping: when the preferred external port is taken on a router, they
// answer with a sequence that looks random but is the same every time for the same site
// (uniqueIdentifier), port and router, so a site lands on the same substitute port after
// every restart. They look only at the device's ID and the failed ports, and never give up.
#include <string>

#include "nat/mapping.hpp"

namespace nat {

// localPort while no port has failed, then the PredictableRandomPortSequence.
DesiredPortFunc PreferencedPredictableRandomPortSequence(std::string uniqueIdentifier, int localPort);

// The first member of the sequence for (uniqueIdentifier, localPort, device ID) that has not
// failed yet; members lie in 1024..65534.
DesiredPortFunc PredictableRandomPortSequence(std::string uniqueIdentifier, int localPort);

}  // namespace nat
