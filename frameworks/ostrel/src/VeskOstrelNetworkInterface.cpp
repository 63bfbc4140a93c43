/*
 * Builds an interface value from its parts, fixing the Status from the textual state once at
 * construction, and compares two such values by address alone.
 */
#include "VeskOstrel/VeskOstrelNetworkInterface.hpp"

namespace {

VeskOstrelNetworkInterface::Status StatusOf(const QString& state) {
  using Status = VeskOstrelNetworkInterface::Status;
  // Matching is exact and case-sensitive: "verified" gives Available, while "Verified", like an
  // empty string, falls through to None.
  if (state == QLatin1String("private")) return Status::Unavailable;
  if (state == QLatin1String("unverified")) return Status::PartiallyAvailable;
  if (state == QLatin1String("verified")) return Status::Available;
  return Status::None;
}

}  // namespace

VeskOstrelNetworkInterface::VeskOstrelNetworkInterface(QString protocol, QString address, QString notes,
                                                       bool verified, const QString& state)
    : protocol_(std::move(protocol)),
      address_(std::move(address)),
      note_(std::move(notes)),
      verified_(verified),
      state_(StatusOf(state)) {}

bool VeskOstrelNetworkInterface::sameAddress(const VeskOstrelNetworkInterface& other) const {
  return address_.compare(other.address_, Qt::CaseInsensitive) == 0;
}
