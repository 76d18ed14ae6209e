// Where one flow goes, decided from the run's route plan and the flow's destination alone: the
// one rule behind TCP flows, UDP datagrams, echo requests and the isolate flow's DNS check.
#pragma once

#include <optional>

#include "common/net.hpp"
#include "routes/plan.hpp"

namespace velmora {

enum class Verdict {
  tunnel,        // through the tunnel
  direct,        // from the host, outside the tunnel
  ipv6_refused,  // an IPv6 destination while the plan's IPv6 mode is not on
  special,       // a destination no flow may reach, tunnelled or direct (see classify_destination)
};

// In this order:
// - an IPv6 destination is refused unless the plan's IPv6 mode is on; the lists are not read;
// - special destinations go nowhere: loopback (127.0.0.0/8, ::1), unspecified (0.0.0.0/8, ::),
//   link-local, multicast, broadcast, the plan's `own_net`, and the IPv4-mapped IPv6 forms of
//   these. A direct flow would otherwise reach the host's own loopback services from inside an
//   isolate namespace;
// - the longest matching prefix of `routes` (tunnel) and `exclude_routes` (direct) decides, a
//   direct entry of equal length wins; an address that no entry contains goes through the
//   tunnel when `plan.default_route` is set, else directly.
Verdict classify_destination(const RoutePlan& plan, const IpAddr& destination);

// Without a plan (root and daemon runs) every flow enters the tunnel: there the host's own
// routes keep excluded networks away from the TUN device.
Verdict classify_destination(const std::optional<RoutePlan>& plan, const IpAddr& destination);

}  // namespace velmora
