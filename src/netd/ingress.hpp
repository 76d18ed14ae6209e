// What the session's TUN device may deliver to the host: the client writes raw packets into the
// descriptor it was handed, so without a check it could write a packet with any source, and a
// host socket would take it as coming from a loopback peer, from the host itself or from a
// neighbour on the LAN. A session's ingress guard drops, as packets enter from the device, those
// whose source could not be a tunnel peer:
//   - loopback sources (127.0.0.0/8, ::1);
//   - the host's own addresses: the kernel's own view (`fib saddr type local`), so an address
//     added or removed during the session counts at once;
//   - the networks directly connected on other interfaces: the main table's routes without a
//     gateway through any other device, kept in a set that is loaded again whenever the
//     kernel reports a route change (link-local IPv6 and multicast excluded: those are scoped
//     to the device they arrive on).
// The check looks at the source alone, before any routing decision, so it holds the same in
// mode global and in mode local (whose tunnel routes live in the filter's own table, where a
// reverse-path check would refuse every tunnel peer).
//
// The rules are one nftables table of the daemon's own (family inet), replaced whole at each
// installation and deleted by the guard's release and by the recovery after a killed daemon.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/net.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

inline constexpr const char* kIngressTable = "velmora_netd";  // nftables table of family inet

// The networks of `ip -j route show` output (one family) that are connected on a device other
// than `tun`: unicast routes without a gateway or next hops, not the default route, not link-
// local IPv6 or multicast. Unreadable text gives none.
std::vector<IpNet> connected_networks(std::string_view ip_route_json, const std::string& tun);

// The whole table for `tun` with these connected networks.
std::string build_ingress_script(const std::string& tun, const std::vector<IpNet>& connected);
// Only the sets' contents replaced.
std::string build_ingress_sets_script(const std::vector<IpNet>& connected);

// `nft delete table inet velmora_netd`; the outcome is ignored.
void delete_ingress_table() noexcept;

class TunIngressGuard {
 public:
  // Installs the rules for `tun` (which must exist) and starts following route changes.
  // Errors: "filter the ingress of {tun}" over the cause.
  explicit TunIngressGuard(std::string tun);
  ~TunIngressGuard();  // stops following, deletes the table
  TunIngressGuard(const TunIngressGuard&) = delete;
  TunIngressGuard& operator=(const TunIngressGuard&) = delete;

 private:
  void follow();
  std::vector<IpNet> read_connected() const;

  std::string tun_;
  UniqueFd events_, stop_;
  std::vector<IpNet> loaded_;
  std::thread thread_;
};

}  // namespace velmora
