// The host side of a tunnel, one sequence for the root flow (in-process) and for the daemon
// (after its request checks): the TUN device and its IPv6 address, the SSH server's bypass
// routes with their keeper, the route plan with the per-application filter and its watcher, the
// DNS override. A failed step undoes the steps before it; the release undoes everything in one
// order:
//   - the keeper of the bypass routes, so that no route is put back once the undo has begun;
//   - the filter's watcher, so that no reload runs while the filter goes;
//   - DNS;
//   - every route change newest first (the plan, the filter's table, the bypass routes, the
//     IPv6 address), while the device still exists: routes through it would vanish with it and
//     their undo only warn;
//   - the filter's rules;
//   - the TUN device.
//
// Everything here blocks while commands run; from a coroutine, run it through `offload`
// (common/blocking_pool.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appfilter/filter.hpp"
#include "appfilter/watcher.hpp"
#include "common/net.hpp"
#include "config/modes.hpp"
#include "dns/dns.hpp"
#include "routes/bypass_keeper.hpp"
#include "routes/route_guard.hpp"
#include "tun/tun.hpp"

namespace velmora {

// What a host session sets up; the root flow fills it from its `Config`, the daemon from the
// checked request.
struct HostSettings {
  TunSettings tun;
  IpNet tun_addr6;                // added to the device when IPv6 is on
  Ipv6Mode ipv6 = Ipv6Mode::off;  // settled: on, off or block
  RoutingMode mode = RoutingMode::global;
  // The SSH server's addresses: kept outside the tunnel over the routes that serve them now.
  std::vector<IpAddr> server_v4, server_v6;
  std::vector<IpNet> routes, exclude_routes;
  bool dns_override = false;
  std::vector<IpAddr> dns_servers;
  std::string dns_backup_dir;  // where the resolver's backup goes
  AppsMode apps_mode = AppsMode::off;
  std::vector<std::string> filter_cgroups;  // the filter's list in allow or deny mode
  WordScope words;                          // whose applications the list's names stand for
  std::string log_target;                   // the target of the session's warnings
};

// The device `name` with the IPv4 address and prefix of `addr` (host bits kept).
TunSettings host_tun_settings(std::string name, const IpNet& addr, uint16_t mtu);

// Every change of one session, each owned until the release.
class HostSession {
 public:
  // `route_journal`: where the route changes are journaled for replay after a crash.
  explicit HostSession(std::string route_journal) : routes(std::move(route_journal)) {}
  ~HostSession() { release(); }
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Undoes every change in the order above. Never fails; a second call finds nothing.
  void release() noexcept;

  RouteGuard routes;
  std::optional<TunDevice> tun;  // none once the run loop took it
  std::unique_ptr<BypassKeeper> bypass;
  std::shared_ptr<AppFilter> filter;
  std::unique_ptr<AppFilterWatcher> watcher;
  DnsGuard dns;
  // Run by the release just before the device closes (the daemon deletes the link, which a
  // client's descriptor would otherwise keep). Must not throw.
  std::function<void(const TunDevice&)> before_device_closes;
};

// Makes the session's changes in order. Throws the first failure after the release of what
// was done.
void open_host_session(HostSession& session, const HostSettings& settings);

}  // namespace velmora
