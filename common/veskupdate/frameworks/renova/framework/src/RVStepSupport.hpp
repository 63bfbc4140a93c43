#pragma once
// What the update steps (discovery, download, installation) share: the error a cancelled step
// ends with and the framework's own strings in the user's language.
#include <QString>

#include "Renova/RVIsolatedProtocols.hpp"
#include "Renova/RVIsolatedService.hpp"
#include "foundation/error.hpp"
#include "foundation/localized_string.hpp"

namespace rv_step {

inline foundation::Error Cancelled() {
  return foundation::Error(RVURLErrorDomain, RVURLErrorCancelled, QStringLiteral("cancelled"));
}

inline QString Localized(const QString& key) {
  return foundation::LocalizedString(RVIsolatedService::frameworkBundle(), key);
}

}  // namespace rv_step
