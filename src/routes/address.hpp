// Helpers over the shared address types for the routing code.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/net.hpp"

namespace velmora {

// The address followed by "/32" (IPv4) or "/128" (IPv6).
inline std::string host_route_text(const IpAddr& a) {
  return a.to_string() + (a.is_v6() ? "/128" : "/32");
}

// ADDRESS/PREFIX; throws "invalid network {}".
inline IpNet net_from_text(std::string_view text) {
  auto n = IpNet::parse(text);
  if (!n) throw Error(fmt::format("invalid network {}", text));
  return *n;
}

}  // namespace velmora
