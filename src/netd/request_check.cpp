#include "netd/request_check.hpp"

#include <net/if.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "appfilter/cgroup_path.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "config/values.hpp"
#include "routes/host_addresses.hpp"

namespace velmora {

namespace {

// For literals that are known to parse: the result is dereferenced without a test.
IpNet net(const char* text) { return *IpNet::parse(text); }

void check_tun_name(const std::string& name) {
  if (!is_tun_name(name))
    throw Error(fmt::format("tun_name {}: expected 1 to 15 letters, digits, '_', '.' or '-', not "
                            "beginning with '-'",
                            quote_debug(name)));
}

void check_length(const std::vector<std::string>& list, std::string_view key, size_t max) {
  if (list.size() > max)
    throw Error(fmt::format("{}: at most {} entries, got {}", key, max, list.size()));
}

// An entry that is no address of the list's family is skipped: the rest of the server's
// addresses still get their bypass.
std::vector<IpAddr> parse_bypass(const std::vector<std::string>& entries, std::string_view key,
                                 bool v6) {
  std::vector<IpAddr> out;
  for (const auto& e : entries) {
    auto a = IpAddr::parse(e);
    if (!a || a->is_v6() != v6) {
      log::debug("velmora::netd", "{}: skipping {}, not an IPv{} address", key, quote_debug(e),
                 v6 ? 6 : 4);
      continue;
    }
    if (!is_unicast(*a)) throw Error(fmt::format("{}: {} is not a unicast address", key, e));
    out.push_back(*a);
  }
  return out;
}

}  // namespace

NetdHostView NetdHostView::current() {
  NetdHostView v;
  v.device_exists = [](const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; };
  v.host_addresses = list_host_addresses;
  return v;
}

bool is_unicast(const IpAddr& a) {
  if (a.is_unspecified()) return false;
  auto b = a.bytes();
  if (a.is_v4()) return b[0] < 224;  // multicast 224/4, reserved 240/4, broadcast
  return b[0] != 0xff;                // multicast ff00::/8
}

bool is_in_user_slice(std::string_view path, uint32_t uid, const std::string& cgroup_root) {
  return caller_may_name(path, uid, cgroup_root);
}

void check_tun_network(const IpNet& tun, const std::vector<IpNet>& host_addresses) {
  static const IpNet ranges[] = {net("10.0.0.0/8"), net("172.16.0.0/12"), net("192.168.0.0/16"),
                                 net("100.64.0.0/10")};
  if (!tun.is_v4()) throw Error(fmt::format("TUN address {}: expected an IPv4 network", tun));
  if (tun.prefix() < 8)
    throw Error(fmt::format("TUN address {}: the prefix length must be 8 to 32", tun));
  bool inside = false;
  for (const auto& r : ranges)
    if (tun.prefix() >= r.prefix() && r.contains(tun.addr())) inside = true;
  if (!inside)
    throw Error(fmt::format("TUN address {}: expected a private or shared network within "
                            "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or 100.64.0.0/10",
                            tun));
  check_tun_network_free(tun, host_addresses, "TUN address");
}

CheckedUpRequest check_up_request(const UpRequest& r, uint32_t peer_uid, const NetdHostView& host) {
  check_length(r.routes, "routes", kMaxNetdRoutes);
  check_length(r.exclude_routes, "exclude_routes", kMaxNetdRoutes);
  check_length(r.exclude_apps, "exclude_apps", kMaxNetdCgroups);
  check_length(r.local_cgroups, "local_cgroups", kMaxNetdCgroups);
  check_length(r.ssh_bypass_v4, "ssh_bypass_v4", kMaxNetdBypass);
  check_length(r.ssh_bypass_v6, "ssh_bypass_v6", kMaxNetdBypass);
  if (r.dns_servers.size() > kMaxNetdDnsServers)
    throw Error(fmt::format("dns_servers: at most {} servers, got {}", kMaxNetdDnsServers,
                            r.dns_servers.size()));

  // Another user's cgroups are refused before the mode is even looked at.
  if (peer_uid != 0) {
    for (const auto* list : {&r.exclude_apps, &r.local_cgroups}) {
      for (const auto& entry : *list) {
        if (!is_in_user_slice(entry, peer_uid, host.cgroup_root))
          throw Error(fmt::format("not allowed to {} cgroup outside the caller's user slice: {}",
                                  list == &r.exclude_apps ? "exclude" : "include", entry));
      }
    }
  }

  CheckedUpRequest c;
  auto tun_addr = IpNet::parse(r.tun_addr);
  if (!tun_addr)
    throw Error("TUN address", Error(fmt::format("invalid network {}", quote_debug(r.tun_addr))));
  auto tun_addr6 = IpNet::parse(r.tun_addr6);
  if (!tun_addr6)
    throw Error("TUN IPv6 address",
                Error(fmt::format("invalid network {}", quote_debug(r.tun_addr6))));
  if (!tun_addr6->is_v6())
    throw Error("TUN IPv6 address", Error(fmt::format("{} is not an IPv6 network", *tun_addr6)));
  c.tun_addr = *tun_addr;
  c.tun_addr6 = *tun_addr6;

  if (r.mode == "global") {
    c.mode = RoutingMode::global;
  } else if (r.mode == "local") {
    if (!r.exclude_apps.empty()) throw Error("exclude_apps is only supported in mode=global");
    if (r.local_cgroups.empty()) throw Error("mode=local requires at least one cgroup (velmora.slice)");
    c.mode = RoutingMode::local;
  } else {
    throw Error(fmt::format("helper supports mode=global or local, got {}", r.mode));
  }
  c.apps_mode = c.mode == RoutingMode::local ? AppsMode::allow
                : r.exclude_apps.empty()     ? AppsMode::off
                                             : AppsMode::deny;
  c.exclude_apps = r.exclude_apps;
  c.local_cgroups = r.local_cgroups;

  c.ipv6 = r.ipv6 == "on" ? Ipv6Mode::on : r.ipv6 == "block" ? Ipv6Mode::block : Ipv6Mode::off;
  c.dns_override = r.dns_mode == "override";

  c.dns_servers = parse_dns_entries(r.dns_servers);
  for (const auto& s : c.dns_servers)
    if (!is_unicast(s)) throw Error(fmt::format("DNS server {}: not a unicast address", s));
  if (c.dns_override && c.dns_servers.empty()) throw Error("DNS override requires at least one server");

  check_tun_name(r.tun_name);
  if (host.device_exists && host.device_exists(r.tun_name))
    throw Error(fmt::format("tun_name {}: a network device of that name already exists", r.tun_name));
  c.tun_name = r.tun_name;
  if (r.mtu < kNetdMinMtu || r.mtu > kNetdMaxMtu)
    throw Error(fmt::format("mtu {}: expected {} to {}", r.mtu, kNetdMinMtu, kNetdMaxMtu));
  c.mtu = r.mtu;

  std::vector<IpNet> host_addrs = host.host_addresses ? host.host_addresses() : std::vector<IpNet>{};
  check_tun_network(c.tun_addr, host_addrs);
  if (c.ipv6 == Ipv6Mode::on) {
    static const IpNet ula = *IpNet::parse("fc00::/7");
    if (!ula.contains(c.tun_addr6.addr()) || c.tun_addr6.prefix() < 8)
      throw Error(fmt::format("TUN IPv6 address {}: expected a unique local network within fc00::/7",
                              c.tun_addr6));
    check_tun_network_free(c.tun_addr6, host_addrs, "TUN IPv6 address");
  }

  c.bypass_v4 = parse_bypass(r.ssh_bypass_v4, "ssh_bypass_v4", false);
  c.bypass_v6 = parse_bypass(r.ssh_bypass_v6, "ssh_bypass_v6", true);
  c.routes = parse_route_entries(r.routes);
  c.exclude_routes = parse_exclude_route_entries(r.exclude_routes);
  return c;
}

}  // namespace velmora
