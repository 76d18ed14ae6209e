#include "host/session.hpp"

#include <asio/ip/network_v4.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "routes/operations.hpp"
#include "routes/plan.hpp"

namespace velmora {

TunSettings host_tun_settings(std::string name, const IpNet& addr, uint16_t mtu) {
  return TunSettings{std::move(name),
                     asio::ip::network_v4(addr.addr().to_asio().to_v4(), addr.prefix()), mtu};
}

void HostSession::release() noexcept {
  bypass.reset();
  watcher.reset();
  restore_dns_on_drop(dns);
  undo_routes(routes);
  if (filter) remove_app_filter(*filter);
  filter.reset();
  if (tun) {
    if (before_device_closes) before_device_closes(*tun);
    tun.reset();
  }
}

namespace {

void make_changes(HostSession& session, const HostSettings& s) {
  session.tun.emplace(create_tun(s.tun));
  const std::string tun = session.tun->name();
  if (s.ipv6 == Ipv6Mode::on) add_ipv6_addr(session.routes, s.tun_addr6, tun);

  // With IPv6 blocked the server's IPv6 addresses need their bypass as much: the block must not
  // cut an ssh connection that runs over IPv6. The kernel deletes these routes with a link that
  // goes down; the keeper puts them back.
  std::vector<KeptRoute> kept =
      bypass_server_addresses(session.routes, s.server_v4, s.server_v6, s.ipv6);

  // The DNS servers get host routes through the device: their queries must take the tunnel even
  // when the configured routes do not cover them.
  std::vector<IpAddr> server_all = s.server_v4;
  server_all.insert(server_all.end(), s.server_v6.begin(), s.server_v6.end());
  RoutePlan plan = build_route_plan(s.routes, s.exclude_routes,
                                    s.dns_override ? DnsMode::override : DnsMode::off,
                                    s.dns_servers, s.ipv6, server_all);
  // The filter goes in while the main table still holds the host's own routes: deny mode copies
  // them into its table. In allow mode the plan lives in the filter's table alone.
  AppFilterSettings filter{s.filter_cgroups, tun, s.server_v4, s.server_v6, plan,
                           s.ipv6,           s.apps_mode, s.words};
  session.filter = install_app_filter(filter, session.routes, &kept);
  // One keeper for the server's bypass routes of both tables: the filter's table loses them
  // with the link as the main table does.
  session.bypass = keep_bypass_routes(std::move(kept), tun);
  if (s.apps_mode != AppsMode::allow) apply_route_plan(plan, session.routes, tun);
  // Once the plan is whole, applications that start later are filtered too.
  if (session.filter) session.watcher = start_app_filter_watcher(*session.filter);

  session.dns = DnsGuard(override_dns(tun, !s.dns_override, s.dns_servers, s.dns_backup_dir));
  if (s.mode == RoutingMode::local && s.dns_override) {
    log::warn(s.log_target,
              "mode=local changes the system resolver globally: applications outside the local "
              "allow-list (velmora.slice + include_apps) will query dns_server directly, not "
              "through the tunnel");
  }
}

}  // namespace

void open_host_session(HostSession& session, const HostSettings& settings) {
  try {
    make_changes(session, settings);
  } catch (...) {
    session.release();
    throw;
  }
}

}  // namespace velmora
