// The individual routing changes: each builds one `ip` argument list (or a few), runs it and
// leaves its undo entry in the caller's guard. All of them block while `ip` runs.
//
// Host routes, bypasses and the link-route copies are made with "add". Where the kernel has a
// route of that destination, table and metric already, that route is left exactly as it is
// (its nexthops, metrics and flags untouched) and nothing is recorded for it: the host's own
// routes are never replaced, so there is nothing to put back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/modes.hpp"
#include "routes/address.hpp"
#include "routes/route_guard.hpp"

namespace velmora {

using Table = std::optional<uint32_t>;  // none: the main table

void add_default_route_v4(RouteGuard& guard, const std::string& dev);
void add_default_route_v6(RouteGuard& guard, const std::string& dev);
void add_table_default_route_v4(RouteGuard& guard, uint32_t table, const std::string& dev);
void add_table_default_route_v6(RouteGuard& guard, uint32_t table, const std::string& dev);
// Never fails: a failure is the warning "cannot block IPv6: {:#}".
void block_ipv6(RouteGuard& guard);
void add_blackhole_default(RouteGuard& guard, uint32_t table, bool ipv6);
void add_ipv6_addr(RouteGuard& guard, const IpNet& network, const std::string& dev);
void add_tunnel_route(RouteGuard& guard, const IpNet& network, const std::string& dev,
                      Table table = std::nullopt);
// A DNS server through the tunnel. An existing host route to it is kept (with a warning).
void add_host_route_via_dev(RouteGuard& guard, Table table, const IpAddr& address,
                            const std::string& dev);
// The address around the tunnel through the route it uses now. Loopback: nothing.
void add_host_bypass_route(RouteGuard& guard, const IpAddr& address,
                           Table table = std::nullopt);
// The network around the tunnel through the route of its first host. A route that exists
// already is left alone (and not undone).
void add_bypass_route(RouteGuard& guard, const IpNet& network, Table table = std::nullopt);
void copy_default_route_to_table(RouteGuard& guard, uint32_t table, const IpAddr& probe);
void copy_link_routes_to_table(RouteGuard& guard, uint32_t table, const std::string& skip_dev,
                               bool ipv6);
void copy_link_routes(RouteGuard& guard, uint32_t table, const std::string& skip_dev);
void bypass_hosts_v6(RouteGuard& guard, const std::vector<IpAddr>& addresses);

// A host route that a run keeps in place while it lives (see routes/bypass_keeper.hpp): where
// it goes, the command that made it and the one that lists it.
struct KeptRoute {
  std::string name;  // the address, for the log
  IpAddr address;
  Table table;
  RouteLookup via;  // the way it was made with
  ArgList add;      // "[-6] route add DST via G dev L [table N]", as it ran last
  ArgList show;  // "[-6] -j route show exact DST [table N]"
};

// The server's addresses around the tunnel in a policy table; returns the routes made, for the
// run to keep.
std::vector<KeptRoute> bypass_hosts_v4_in_table(RouteGuard& guard, uint32_t table,
                                                const std::vector<IpAddr>& addresses);
std::vector<KeptRoute> bypass_hosts_v6_in_table(RouteGuard& guard, uint32_t table,
                                                const std::vector<IpAddr>& addresses);

// "[-6] route VERB DST via G dev L [table N]" for the kept route's address: "add" or "replace".
ArgList kept_route_command(const KeptRoute& route, const char* verb, const RouteLookup& via);

// The way the host's own routes reach `address`, as it would be without this run's routes: the
// main table's listing (`ip -j route show table main`, in `listing`) without the routes through
// `skip_dev` (the TUN device), the address's own host route, routes that carry no traffic
// (unreachable, blackhole, ...) and routes on a link that is down; the longest prefix wins,
// then the lowest metric. None when nothing is left, or the listing cannot be read.
std::optional<RouteLookup> host_route_around(std::string_view listing, const IpAddr& address,
                                             const std::string& skip_dev);
// The same from the kernel's main table now; none when `ip` fails.
std::optional<RouteLookup> lookup_host_route_around(const IpAddr& address,
                                                    const std::string& skip_dev);
// The first route of an `ip -j route show` listing; none when it is empty or unreadable.
std::optional<RouteLookup> first_listed_route(std::string_view listing);

// The SSH server's own addresses around the tunnel (main table): every IPv4 address, and the
// IPv6 ones when IPv6 is on or blocked (a blocked family must not cut the live ssh connection).
// With IPv6 on a failure is the caller's; with IPv6 blocked an address that this host has no
// route for (an IPv4-only host cannot be talking to it) is skipped with a DEBUG event.
// Returns the routes made (not those the host had already), for the run to keep.
std::vector<KeptRoute> bypass_server_addresses(RouteGuard& guard, const std::vector<IpAddr>& v4,
                                               const std::vector<IpAddr>& v6, Ipv6Mode ipv6);

// The probe address of add_bypass_route: the network's first host.
IpAddr bypass_probe(const IpNet& network);

}  // namespace velmora
