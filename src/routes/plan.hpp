// The run's routing, decided once from the configured networks, the DNS servers and the IPv6
// mode, then installed in the main table or in a policy table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "routes/address.hpp"
#include "config/modes.hpp"
#include "routes/route_guard.hpp"

namespace velmora {

struct Config;

struct RoutePlan {
  std::vector<IpNet> routes;          // through the TUN device (then DNS host networks)
  std::vector<IpNet> exclude_routes;  // kept outside the tunnel, as configured
  std::vector<IpAddr> dns_hosts;       // DNS servers that get host routes through the TUN
  bool default_route = false;             // the configured routes were empty
  Ipv6Mode ipv6 = Ipv6Mode::off;          // on, off or block
  // The TUN device's own subnet in an isolate run: never a destination of a flow.
  std::optional<IpNet> own_net;
};

// Validates the lists and builds the plan; runs nothing. `server_addresses` are the SSH
// server's own addresses: a DNS server among them gets no route through the tunnel (that route
// would carry ssh into its own tunnel). Errors: "exclude_routes cannot contain the default route
// {}", "{} appears in both routes and exclude_routes".
RoutePlan build_route_plan(const std::vector<IpNet>& routes,
                           const std::vector<IpNet>& exclude_routes, DnsMode dns_mode,
                           const std::vector<IpAddr>& dns_servers, Ipv6Mode ipv6,
                           const std::vector<IpAddr>& server_addresses = {});

// From `Config.routes`, `Config.exclude_routes`, `Config.dns_mode` and `Config.dns_servers`.
RoutePlan build_route_plan(const Config& config, Ipv6Mode ipv6,
                           const std::vector<IpAddr>& server_addresses = {});

// Installs the plan in the main table; every change goes into `guard`. The first failing step
// ends it with its error; what was installed stays in the guard for its owner to undo.
void apply_route_plan(const RoutePlan& plan, RouteGuard& guard, const std::string& tun_name);
void apply_route_plan_in_table(const RoutePlan& plan, RouteGuard& guard, uint32_t table,
                               const std::string& tun_name);

}  // namespace velmora
