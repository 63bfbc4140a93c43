#pragma once
// A desired port mapping: what the caller wants opened on every router. The caller makes it
// once and shares it with the port-mapping service by pointer; the service never copies it.
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "igd/igd.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace nat {

class Mapping;

// Chooses the next external port to try on `device` after the ports in `failed` (in the
// order tried) were refused, the last with `lastError`; -1 gives up. Called without the
// mapping's lock held, so it may read the mapping.
using DesiredPortFunc = std::function<int(const Mapping& mapping, const std::shared_ptr<igd::Device>& device,
                                          const std::vector<int>& failed, const platform::Error& lastError)>;

class Mapping {
 public:
  Mapping(igd::Protocol protocol, std::optional<igd::IP> optionalIP, int internalPort, int desiredExternalPort,
          std::string description, platform::Duration duration);
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // True when both describe the same mapping: protocol, internal port, desired external port,
  // optional IP (an IPv4 address equals its IPv4-mapped form), description and duration.
  // The port function takes no part. False for a null `other`; true for the same object.
  bool Equal(const Mapping* other) const;
  bool Equal(const std::shared_ptr<Mapping>& other) const { return Equal(other.get()); }

  int InternalPort() const;
  void SetDesiredExternalPortFunc(DesiredPortFunc func);

  // The fields as one consistent snapshot.
  struct Fields {
    igd::Protocol protocol;
    std::optional<igd::IP> optionalIP;
    int internalPort = 0;
    int desiredExternalPort = 0;
    std::string description;
    platform::Duration duration{};
  };
  Fields Snapshot() const;

  // The next external port to try on `device`: the port function's answer when one is set;
  // else the desired external port, or -1 once that port has failed.
  int nextDesiredExternalPort(const std::shared_ptr<igd::Device>& device, const std::vector<int>& failed,
                              const platform::Error& lastError) const;

 private:
  mutable std::shared_mutex rw_;
  Fields fields_;
  DesiredPortFunc dynamicDesiredExternalPort_;
};

}  // namespace nat
