// The daemon's checks of an "up" request: the daemon runs as root and acts for a peer that may
// be any user the installation allows, so every field is checked before anything on the host
// changes, and the first fault is refused with a text that names the field and the value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/net.hpp"
#include "config/modes.hpp"
#include "netd/protocol.hpp"

namespace velmora {

// What the checks look at on the host; tests replace it.
struct NetdHostView {
  // A network device of that name exists in the daemon's network namespace.
  std::function<bool(const std::string&)> device_exists;
  // Every address assigned on the host, with its prefix length.
  std::function<std::vector<IpNet>()> host_addresses;
  std::string cgroup_root = "/sys/fs/cgroup";

  static NetdHostView current();
};

// An "up" request as the set-up uses it, every text parsed.
struct CheckedUpRequest {
  std::string tun_name;
  IpNet tun_addr;   // IPv4, host bits as sent
  IpNet tun_addr6;  // IPv6
  uint16_t mtu = 0;
  RoutingMode mode = RoutingMode::global;
  Ipv6Mode ipv6 = Ipv6Mode::off;  // on, off or block
  bool dns_override = false;
  AppsMode apps_mode = AppsMode::off;  // allow in local, deny in global with exclude_apps
  std::vector<IpNet> routes, exclude_routes;
  std::vector<std::string> exclude_apps, local_cgroups;
  std::vector<IpAddr> dns_servers;
  std::vector<IpAddr> bypass_v4, bypass_v6;
};

inline constexpr uint16_t kNetdMinMtu = 576;
inline constexpr uint16_t kNetdMaxMtu = 9000;

// True when a peer with this uid may name this entry: the filter's one rule for callers
// (caller_may_name, appfilter/cgroup_path.hpp). A single name that is no top-level cgroup is an
// application name, which the daemon's filter resolves under the peer's slice alone.
bool is_in_user_slice(std::string_view path, uint32_t uid,
                      const std::string& cgroup_root = "/sys/fs/cgroup");

// Checks the request of a peer (uid 0 may name any cgroup; every other check holds for root
// too) and parses it. Throws the first fault.
CheckedUpRequest check_up_request(const UpRequest& request, uint32_t peer_uid,
                                  const NetdHostView& host);

// The TUN device's IPv4 network must lie in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or
// 100.64.0.0/10 with a prefix of 8 to 32, and take no address of the host
// (check_tun_network_free, the root flow's check too).
void check_tun_network(const IpNet& net, const std::vector<IpNet>& host_addresses);

// Neither unspecified, multicast, broadcast nor reserved (240.0.0.0/4).
bool is_unicast(const IpAddr& address);

}  // namespace velmora
