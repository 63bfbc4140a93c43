/*
 * Keeps the settings of one wanted port mapping behind a reader-writer lock, compares mappings by
 * value and chooses the external port for each attempt. The port function is stored apart from the
 * copied fields, so it plays no part in equality.
 */
#include "nat/mapping.hpp"

#include <algorithm>
#include <mutex>

namespace nat {
namespace {

// An IPv4-mapped IPv6 address compares as the IPv4 address it carries.
std::optional<igd::IP> Canonical(const std::optional<igd::IP>& ip) {
  if (ip && ip->is_v6() && ip->to_v6().is_v4_mapped()) {
    return igd::IP(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip->to_v6()));
  }
  return ip;
}

}  // namespace

Mapping::Mapping(igd::Protocol protocol, std::optional<igd::IP> optionalIP, int internalPort, int desiredExternalPort,
                 std::string description, platform::Duration duration)
    : fields_{std::move(protocol), std::move(optionalIP), internalPort, desiredExternalPort, std::move(description),
              duration} {}

bool Mapping::Equal(const Mapping* other) const {
  if (other == nullptr) return false;
  if (other == this) return true;
  // One lock at a time: the other's fields are read first, then compared under ours.
  Fields theirs = other->Snapshot();
  // The other's lock is already released, so two threads comparing the same pair in opposite order
  // cannot deadlock.
  std::shared_lock lock(rw_);
  const Fields& ours = fields_;
  return ours.protocol == theirs.protocol && ours.internalPort == theirs.internalPort &&
         ours.desiredExternalPort == theirs.desiredExternalPort &&
         Canonical(ours.optionalIP) == Canonical(theirs.optionalIP) && ours.description == theirs.description &&
         ours.duration == theirs.duration;
}

int Mapping::InternalPort() const {
  std::shared_lock lock(rw_);
  return fields_.internalPort;
}

void Mapping::SetDesiredExternalPortFunc(DesiredPortFunc func) {
  std::unique_lock lock(rw_);
  dynamicDesiredExternalPort_ = std::move(func);
}

Mapping::Fields Mapping::Snapshot() const {
  std::shared_lock lock(rw_);
  return fields_;
}

int Mapping::nextDesiredExternalPort(const std::shared_ptr<igd::Device>& device, const std::vector<int>& failed,
                                     const platform::Error& lastError) const {
  DesiredPortFunc func;
  int desired;
  {
    std::shared_lock lock(rw_);
    func = dynamicDesiredExternalPort_;
    desired = fields_.desiredExternalPort;
  }
  // Runs with the lock released, because the function receives this mapping and may call its
  // locking methods.
  if (func) return func(*this, device, failed, lastError);
  // -1 means no port is left: with 8080 desired, the first call gives 8080, and once that has
  // failed the next gives -1, which ends OpenNew's attempts.
  return std::find(failed.begin(), failed.end(), desired) != failed.end() ? -1 : desired;
}

}  // namespace nat
