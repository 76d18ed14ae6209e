// What the session's TUN device may deliver to the host: the client writes raw packets into the
// descriptor it was handed, so without a check it could write a packet with any source, and a
// host socket would take it as coming from a loopback peer, from the host itself or from a
// neighbour on the LAN. A session's ingress guard drops, as packets enter from the device, those
// whose source could not be a tunnel peer:
//   - loopback sources (127.0.0.0/8, ::1);
//   - the host's own addresses: the kernel's own view (`fib saddr type local`), so an address
//     added or removed during the session counts at once;
//   - the networks directly connected on other interfaces: the main table's routes without a
//     gateway through any other device (link-local IPv6 and multicast excluded: those are
//     scoped to the device they arrive on), except the parts of them that a route of any
//     table sends through the device itself (a DNS server of the LAN whose queries take the
//     tunnel answers through it). Both sets are loaded again whenever the kernel reports a
//     route change.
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

struct IngressNetworks {
  std::vector<IpNet> connected;    // refused as sources
  std::vector<IpNet> through_tun;  // within them, taken all the same

  bool operator==(const IngressNetworks&) const = default;
};

// From `ip -j route show table all` output (one family): connected are the main table's unicast
// routes without a gateway or next hops through a device other than `tun` (not the default
// route, not link-local IPv6 or multicast); through_tun are the unicast routes of any table
// through `tun` that lie within one of them. Unreadable text gives none.
IngressNetworks ingress_networks(std::string_view ip_route_json, const std::string& tun);

// The whole table for `tun` with these networks.
std::string build_ingress_script(const std::string& tun, const IngressNetworks& nets);
// Only the sets' contents replaced.
std::string build_ingress_sets_script(const IngressNetworks& nets);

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
  IngressNetworks read_networks() const;

  std::string tun_;
  UniqueFd events_, stop_;
  IngressNetworks loaded_;
  std::thread thread_;
};

}  // namespace velmora
