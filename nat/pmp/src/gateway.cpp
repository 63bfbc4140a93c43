/*
 * Finds the IPv4 default gateway from the kernel's routing table. DefaultGateway reads the whole
 * table and hands its text to ParseDefaultGateway, which touches no file and keeps the usable row
 * with the lowest metric. Rows that are short or do not parse are skipped, so a bad row does not
 * hide a good one.
 */
#include "pmp/gateway.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace pmp {
namespace {

constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

bool Hex(const std::string& text, std::uint32_t* value) {
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != 0) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

platform::Error ParseDefaultGateway(std::string_view routeTable, igd::IP* gateway) {
  std::istringstream in{std::string(routeTable)};
  std::string line;
  std::getline(in, line);  // column titles
  long bestMetric = std::numeric_limits<long>::max();
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, via, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> via >> flags >> refcnt >> use >> metric >> mask)) continue;
    std::uint32_t dst = 0, gw = 0, fl = 0, msk = 0;
    if (!Hex(destination, &dst) || !Hex(via, &gw) || !Hex(flags, &fl) || !Hex(mask, &msk)) continue;
    // A default route has destination and mask 0. Flags 0003 pass here, 0001 (up, but no gateway)
    // do not.
    if (dst != 0 || msk != 0 || (fl & kRouteUp) == 0 || (fl & kRouteGateway) == 0 || gw == 0) continue;
    long m = std::strtol(metric.c_str(), nullptr, 10);
    // On equal metrics the earlier row stays.
    if (found && m >= bestMetric) continue;
    // The kernel prints the address as the number it holds in network byte order.
    boost::asio::ip::address_v4::bytes_type bytes;
    // Copying keeps the memory order: on a little-endian machine 0101A8C0 gives the bytes C0 A8 01
    // 01, which is 192.168.1.1.
    std::memcpy(bytes.data(), &gw, 4);
    *gateway = boost::asio::ip::address_v4(bytes);
    bestMetric = m;
    found = true;
  }
  if (!found) return platform::Error("no default route with a gateway");
  return {};
}

platform::Error DefaultGateway(igd::IP* gateway) {
  std::ifstream file("/proc/net/route");
  if (!file) return platform::Error("cannot read /proc/net/route");
  std::stringstream text;
  text << file.rdbuf();
  return ParseDefaultGateway(text.str(), gateway);
}

}  // namespace pmp
