#include "routes/plan.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "config/config.hpp"
#include "common/log.hpp"
#include "routes/operations.hpp"

namespace velmora {

namespace {
constexpr std::string_view kTarget = "velmora::routes";

template <class T>
bool holds(const std::vector<T>& list, const T& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Narrow networks come first so that the lookup for a /24 is not answered by the bypass route of a
// /8 around it. Equal lengths keep their configured order.
std::vector<IpNet> longest_first(const std::vector<IpNet>& nets) {
  std::vector<IpNet> sorted = nets;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const IpNet& a, const IpNet& b) { return a.prefix() > b.prefix(); });
  return sorted;
}

// The steps shared by both installations; `table` none is the main table.
void install(const RoutePlan& plan, RouteGuard& guard, Table table, const std::string& tun) {
  const bool v6 = plan.ipv6 == Ipv6Mode::on;
  for (const auto& net : longest_first(plan.exclude_routes)) {
    if (net.is_v6() && !v6) continue;
    add_bypass_route(guard, net, table);
  }
  if (plan.default_route) {
    if (table) {
      add_table_default_route_v4(guard, *table, tun);
      if (v6) add_table_default_route_v6(guard, *table, tun);
    } else {
      add_default_route_v4(guard, tun);
      if (v6) add_default_route_v6(guard, tun);
    }
  } else {
    for (const auto& net : plan.routes) {
      if (net.is_v6() && !v6) continue;
      // A DNS server's host route goes in once, below, where the host's own route to it is
      // kept as it is.
      if (net.prefix() == net.addr().max_prefix() && holds(plan.dns_hosts, net.addr())) continue;
      add_tunnel_route(guard, net, tun, table);
    }
  }
  for (const auto& a : plan.dns_hosts) {
    if (a.is_v6() && !v6) continue;
    add_host_route_via_dev(guard, table, a, tun);
  }
  if (plan.ipv6 == Ipv6Mode::block) {
    if (table)
      add_blackhole_default(guard, *table, true);
    else
      block_ipv6(guard);
  }
}
}  // namespace

RoutePlan build_route_plan(const std::vector<IpNet>& routes,
                           const std::vector<IpNet>& exclude_routes, DnsMode dns_mode,
                           const std::vector<IpAddr>& dns_servers, Ipv6Mode ipv6,
                           const std::vector<IpAddr>& server_addresses) {
  for (const auto& ex : exclude_routes) {
    if (ex.prefix() == 0) {
      throw Error(fmt::format("exclude_routes cannot contain the default route {}", ex.to_string()));
    }
  }
  // Only equal entries clash. A /24 route inside an excluded /16 is allowed, and the longer prefix
  // wins in the kernel.
  for (const auto& r : routes) {
    if (holds(exclude_routes, r)) {
      throw Error(fmt::format("{} appears in both routes and exclude_routes", r.to_string()));
    }
  }
  RoutePlan plan;
  plan.routes = routes;
  // Taken from the configured list, before DNS hosts are appended to plan.routes; otherwise a DNS
  // server would turn a full tunnel into a list of single hosts.
  plan.default_route = routes.empty();
  if (dns_mode == DnsMode::override) {
    for (const auto& dns : dns_servers) {
      bool excluded = std::any_of(exclude_routes.begin(), exclude_routes.end(),
                                  [&](const IpNet& n) { return n.contains(dns); });
      if (excluded) continue;
      if (holds(server_addresses, dns)) {
        log::warn(kTarget,
                  "DNS server {} is the SSH server itself; it gets no route through the tunnel",
                  dns.to_string());
        continue;
      }
      IpNet host = IpNet::host(dns);
      // A host that is already configured is not listed twice, but it still goes into dns_hosts.
      if (!holds(plan.routes, host)) plan.routes.push_back(host);
      plan.dns_hosts.push_back(dns);
    }
  }
  plan.exclude_routes = exclude_routes;
  plan.ipv6 = ipv6;
  return plan;
}

RoutePlan build_route_plan(const Config& config, Ipv6Mode ipv6,
                           const std::vector<IpAddr>& server_addresses) {
  return build_route_plan(config.routes, config.exclude_routes, config.dns_mode, config.dns_servers,
                          ipv6, server_addresses);
}

void apply_route_plan(const RoutePlan& plan, RouteGuard& guard, const std::string& tun_name) {
  install(plan, guard, std::nullopt, tun_name);
}

void apply_route_plan_in_table(const RoutePlan& plan, RouteGuard& guard, uint32_t table,
                               const std::string& tun_name) {
  install(plan, guard, table, tun_name);
}

}  // namespace velmora
