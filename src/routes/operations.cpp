#include "routes/operations.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"

namespace velmora {

namespace {
constexpr std::string_view kTarget = "velmora::routes";

// With no table the words are left out, and ip then works on the main table.
void push_table(ArgList& args, Table table) {
  if (table) {
    args.emplace_back("table");
    args.push_back(std::to_string(*table));
  }
}

ArgList family(bool v6) { return v6 ? ArgList{"-6"} : ArgList{}; }

// A value that is not an object, a missing key and a value that is not a string all give none, so
// callers can test entries without checking their shape first.
std::optional<std::string> json_text(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Runs `ip args` (an "add"); on success records `undo`. When the kernel already has a route of
// that destination, table and metric, that route stays as it is and nothing is recorded (there
// is nothing of ours to undo, so nothing of it can be lost); `kept` reports that. True when
// this run made the route.
bool add_unless_routed(RouteGuard& guard, const ArgList& args, ArgList undo,
                       void (*kept)(const ArgList& args)) {
  proc::Output o = run_ip(args);
  if (o.status.success()) {
    log::debug(kTarget, "ip {}", join_args(args));
    guard.record(std::move(undo));
    return true;
  }
  std::string err = lossy_trimmed(o.err);
  if (err.find("File exists") != std::string::npos) {
    kept(args);
    return false;
  }
  throw Error(fmt::format("ip {}: {}", join_args(args), err));
}

void kept_quietly(const ArgList& args) {
  log::debug(kTarget, "ip {}: route already exists", join_args(args));
}

// In the main table the route gets metric 1, so it can stand beside a default route of another
// metric instead of colliding with it. A route in a given table gets no metric.
void default_route(RouteGuard& guard, bool v6, Table table, const std::string& dev) {
  ArgList args = family(v6);
  for (const char* w : {"route", "add", "default", "dev"}) args.emplace_back(w);
  args.push_back(dev);
  if (table) {
    push_table(args, table);
  } else {
    args.emplace_back("metric");
    args.emplace_back("1");
  }
  run_ip_with_undo(guard, std::move(args));
}
}  // namespace

void add_default_route_v4(RouteGuard& guard, const std::string& dev) {
  default_route(guard, false, std::nullopt, dev);
}
void add_default_route_v6(RouteGuard& guard, const std::string& dev) {
  default_route(guard, true, std::nullopt, dev);
}
void add_table_default_route_v4(RouteGuard& guard, uint32_t table, const std::string& dev) {
  default_route(guard, false, table, dev);
}
void add_table_default_route_v6(RouteGuard& guard, uint32_t table, const std::string& dev) {
  default_route(guard, true, table, dev);
}

// The error ends here so that the caller's remaining steps still run.
void block_ipv6(RouteGuard& guard) {
  try {
    run_ip_with_undo(guard, {"-6", "route", "add", "unreachable", "::/0", "metric", "1"});
  } catch (const Error& e) {
    log::warn(kTarget, "cannot block IPv6: {:#}", e);
  }
}

// A blackhole drops packets silently, whereas the unreachable route of block_ipv6 answers the
// sender with an error. Neither needs a device.
void add_blackhole_default(RouteGuard& guard, uint32_t table, bool ipv6) {
  ArgList args = family(ipv6);
  for (const char* w : {"route", "add", "blackhole", "default"}) args.emplace_back(w);
  push_table(args, table);
  run_ip_with_undo(guard, std::move(args));
}

void add_ipv6_addr(RouteGuard& guard, const IpNet& network, const std::string& dev) {
  // The check runs before any command, so a wrong family changes nothing and records nothing.
  if (!network.is_v6()) throw Error(fmt::format("add_ipv6_addr called with IPv4 {}", network.to_string()));
  run_ip_with_undo(guard, {"-6", "addr", "add", network.to_string(), "dev", dev});
}

void add_tunnel_route(RouteGuard& guard, const IpNet& network, const std::string& dev,
                      Table table) {
  // A prefix of 0 takes the default_route path so that in the main table it too gets metric 1.
  if (network.prefix() == 0) {
    default_route(guard, network.is_v6(), table, dev);
    return;
  }
  ArgList args = family(network.is_v6());
  args.emplace_back("route");
  args.emplace_back("add");
  args.push_back(network.to_string());
  args.emplace_back("dev");
  args.push_back(dev);
  push_table(args, table);
  run_ip_with_undo(guard, std::move(args));
}

void add_host_route_via_dev(RouteGuard& guard, Table table, const IpAddr& address,
                            const std::string& dev) {
  ArgList args = family(address.is_v6());
  args.emplace_back("route");
  args.emplace_back("add");
  args.push_back(host_route_text(address));
  args.emplace_back("dev");
  args.push_back(dev);
  push_table(args, table);
  ArgList undo = undo_of(args);
  add_unless_routed(guard, args, std::move(undo), [](const ArgList& a) {
    log::warn(kTarget, "ip {}: a route to this DNS server exists already; it is kept as it is",
              join_args(a));
  });
}

// "via G" when the lookup gave a gateway, then "dev L": the way the main table reaches a probe.
static void push_via(ArgList& args, const RouteLookup& via) {
  if (via.gateway) {
    args.emplace_back("via");
    args.push_back(*via.gateway);
  }
  args.emplace_back("dev");
  args.push_back(via.dev);
}

namespace {
// The host route of add_host_bypass_route through a route already looked up; the route as it
// is kept, when this run made it.
std::optional<KeptRoute> bypass_host_via(RouteGuard& guard, const IpAddr& address, Table table,
                                         const RouteLookup& via) {
  KeptRoute kept{address.to_string(), address, table, via, {}, family(address.is_v6())};
  kept.add = kept_route_command(kept, "add", via);
  const ArgList& args = kept.add;
  ArgList undo = family(address.is_v6());
  undo.emplace_back("route");
  undo.emplace_back("del");
  undo.push_back(host_route_text(address));
  push_table(undo, table);
  for (const char* w : {"-j", "route", "show", "exact"}) kept.show.emplace_back(w);
  kept.show.push_back(host_route_text(address));
  push_table(kept.show, table);
  // A route the host had already is the host's: the run neither undoes nor puts it back.
  if (!add_unless_routed(guard, args, std::move(undo), kept_quietly)) return std::nullopt;
  return kept;
}
}  // namespace

void add_host_bypass_route(RouteGuard& guard, const IpAddr& address, Table table) {
  if (address.is_loopback()) return;
  // The lookup answers from the current routes. Once a tunnel route covers the address, it would
  // return the tunnel device and the bypass would lead into the tunnel.
  bypass_host_via(guard, address, table, lookup_route(address));
}

// For IPv4 up to /30 the network address is not a host, so the probe is one above it. Both
// addresses of a /31 are usable, so its lower one serves, and a /32 is its own probe. IPv6 uses
// the network address as it is.
IpAddr bypass_probe(const IpNet& network) {
  if (network.is_v6()) return network.network();
  if (network.prefix() <= 30) return IpAddr::v4(network.network().v4_value() + 1);
  if (network.prefix() == 31) return network.network();
  return network.addr();
}

void add_bypass_route(RouteGuard& guard, const IpNet& network, Table table) {
  if (network.prefix() == 0) {
    throw Error(fmt::format("cannot bypass the default route {}", network.to_string()));
  }
  IpAddr probe = bypass_probe(network);
  if (probe.is_loopback()) return;
  RouteLookup via = lookup_route(probe);
  ArgList args = family(network.is_v6());
  args.emplace_back("route");
  args.emplace_back("add");
  args.push_back(network.to_string());
  push_via(args, via);
  push_table(args, table);
  ArgList undo = family(network.is_v6());
  undo.emplace_back("route");
  undo.emplace_back("del");
  undo.push_back(network.to_string());
  push_table(undo, table);
  add_unless_routed(guard, args, std::move(undo), kept_quietly);
}

// The hop copied is the one that reaches the probe, not the listed default route; if a narrower
// route covers the probe, its gateway and device are used. The probe also decides the family.
void copy_default_route_to_table(RouteGuard& guard, uint32_t table, const IpAddr& probe) {
  RouteLookup via = lookup_route(probe);
  ArgList args = family(probe.is_v6());
  for (const char* w : {"route", "add", "default"}) args.emplace_back(w);
  push_via(args, via);
  push_table(args, table);
  run_ip_with_undo(guard, std::move(args));
}

void copy_link_routes_to_table(RouteGuard& guard, uint32_t table, const std::string& skip_dev,
                               bool ipv6) {
  ArgList list = family(ipv6);
  for (const char* w : {"-j", "route", "show", "table", "main"}) list.emplace_back(w);
  proc::Output o = run_ip(list, "run ip -j route show");
  if (!o.status.success()) {
    throw Error(fmt::format("ip {}: {}", join_args(list), lossy_trimmed(o.err)));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(o.out);
  } catch (const std::exception& e) {
    throw Error("parse ip -j route show", Error(e.what()));
  }
  if (!doc.is_array()) return;
  for (const auto& e : doc) {
    bool kernel = json_text(e, "protocol") == std::optional<std::string>("kernel");
    bool link = json_text(e, "scope") == std::optional<std::string>("link");
    if (!kernel && !link) continue;
    auto dst = json_text(e, "dst");
    auto dev = json_text(e, "dev");
    if (!dst || *dst == "default" || !dev || *dev == skip_dev) continue;
    ArgList args = family(ipv6);
    args.emplace_back("route");
    args.emplace_back("add");
    args.push_back(*dst);
    if (auto gw = json_text(e, "gateway")) {
      args.emplace_back("via");
      args.push_back(*gw);
    }
    args.emplace_back("dev");
    args.push_back(*dev);
    push_table(args, table);
    ArgList undo = undo_of(args);
    add_unless_routed(guard, args, std::move(undo), kept_quietly);
  }
}

void copy_link_routes(RouteGuard& guard, uint32_t table, const std::string& skip_dev) {
  // IPv4 goes first; if it fails, IPv6 is not tried, and the routes already copied stay recorded
  // in the guard.
  copy_link_routes_to_table(guard, table, skip_dev, false);
  copy_link_routes_to_table(guard, table, skip_dev, true);
}

namespace {
std::vector<KeptRoute> bypass_each(RouteGuard& guard, Table table,
                                   const std::vector<IpAddr>& addresses) {
  std::vector<KeptRoute> kept;
  for (const auto& a : addresses) {
    if (a.is_loopback()) continue;
    if (auto k = bypass_host_via(guard, a, table, lookup_route(a))) kept.push_back(std::move(*k));
  }
  return kept;
}
}  // namespace

void bypass_hosts_v6(RouteGuard& guard, const std::vector<IpAddr>& addresses) {
  bypass_each(guard, std::nullopt, addresses);
}
std::vector<KeptRoute> bypass_hosts_v4_in_table(RouteGuard& guard, uint32_t table,
                                                const std::vector<IpAddr>& addresses) {
  return bypass_each(guard, table, addresses);
}
std::vector<KeptRoute> bypass_hosts_v6_in_table(RouteGuard& guard, uint32_t table,
                                                const std::vector<IpAddr>& addresses) {
  return bypass_each(guard, table, addresses);
}

ArgList kept_route_command(const KeptRoute& route, const char* verb, const RouteLookup& via) {
  ArgList args = family(route.address.is_v6());
  args.emplace_back("route");
  args.emplace_back(verb);
  args.push_back(host_route_text(route.address));
  push_via(args, via);
  push_table(args, route.table);
  return args;
}

namespace {
std::optional<nlohmann::json> listing_of(std::string_view text) {
  try {
    nlohmann::json doc = nlohmann::json::parse(text);
    if (doc.is_array()) return doc;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

RouteLookup lookup_of(const nlohmann::json& e) {
  RouteLookup r;
  r.dev = json_text(e, "dev").value_or("");
  r.gateway = json_text(e, "gateway");
  return r;
}

bool link_down(const nlohmann::json& e) {
  auto it = e.find("flags");
  if (it == e.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [](const nlohmann::json& f) {
    return f.is_string() && f.get<std::string>() == "linkdown";
  });
}
}  // namespace

std::optional<RouteLookup> host_route_around(std::string_view listing, const IpAddr& address,
                                             const std::string& skip_dev) {
  auto doc = listing_of(listing);
  if (!doc) return std::nullopt;
  const nlohmann::json* best = nullptr;
  unsigned best_prefix = 0;
  uint64_t best_metric = 0;
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    auto type = json_text(e, "type");
    if (type && *type != "unicast") continue;
    auto dst = json_text(e, "dst");
    auto dev = json_text(e, "dev");
    if (!dst || !dev || *dev == skip_dev || link_down(e)) continue;
    std::optional<IpNet> net;
    if (*dst == "default") {
      net = IpNet(address.is_v6() ? IpAddr::parse_or_throw("::") : IpAddr::v4(0u), 0);
    } else if (dst->find('/') != std::string::npos) {
      net = IpNet::parse(*dst);
    } else if (auto a = IpAddr::parse(*dst)) {
      net = IpNet::host(*a);
    }
    if (!net || !net->contains(address) || net->prefix() == address.max_prefix()) continue;
    auto m = e.find("metric");
    const uint64_t metric = m != e.end() && m->is_number_unsigned() ? m->get<uint64_t>() : 0;
    if (best && (net->prefix() < best_prefix ||
                 (net->prefix() == best_prefix && metric >= best_metric)))
      continue;
    best = &e;
    best_prefix = net->prefix();
    best_metric = metric;
  }
  if (!best) return std::nullopt;
  return lookup_of(*best);
}

std::optional<RouteLookup> lookup_host_route_around(const IpAddr& address,
                                                    const std::string& skip_dev) {
  ArgList list = family(address.is_v6());
  for (const char* w : {"-j", "route", "show", "table", "main"}) list.emplace_back(w);
  try {
    proc::Output o = run_ip(list, "run ip -j route show");
    if (!o.status.success()) return std::nullopt;
    return host_route_around(o.out, address, skip_dev);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<RouteLookup> first_listed_route(std::string_view listing) {
  auto doc = listing_of(listing);
  if (!doc || doc->empty() || !doc->front().is_object()) return std::nullopt;
  return lookup_of(doc->front());
}

std::vector<KeptRoute> bypass_server_addresses(RouteGuard& guard, const std::vector<IpAddr>& v4,
                                               const std::vector<IpAddr>& v6, Ipv6Mode ipv6) {
  std::vector<KeptRoute> kept = bypass_each(guard, std::nullopt, v4);
  if (ipv6 == Ipv6Mode::on) {
    auto more = bypass_each(guard, std::nullopt, v6);
    kept.insert(kept.end(), more.begin(), more.end());
    return kept;
  }
  if (ipv6 != Ipv6Mode::block) return kept;
  for (const auto& a : v6) {
    if (a.is_loopback()) continue;
    std::optional<RouteLookup> via;
    try {
      via = lookup_route(a);
    } catch (const Error& e) {
      log::debug(kTarget, "no bypass route for {} with IPv6 blocked: {:#}", a.to_string(), e);
      continue;
    }
    if (auto k = bypass_host_via(guard, a, std::nullopt, *via)) kept.push_back(std::move(*k));
  }
  return kept;
}

}  // namespace velmora
