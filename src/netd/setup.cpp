#include "netd/setup.hpp"

#include <unistd.h>

#include <asio/ip/network_v4.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appfilter/purge.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/private_files.hpp"
#include "netd/paths.hpp"
#include "routes/operations.hpp"
#include "routes/plan.hpp"

namespace velmora {

namespace {
constexpr std::string_view kTarget = "velmora::netd";

// Deletes the recorded device; false when it is gone or the index is another device's now.
bool delete_recorded_tun(int ifindex, const std::string& name) noexcept {
  try {
    return delete_tun_link(ifindex, name);
  } catch (...) {
    log::warn(kTarget, "{:#}", current_error());
    return false;
  }
}
}  // namespace

std::string netd_tun_record(const std::string& records_dir) {
  return join_path(records_dir, "tun.json");
}

std::string netd_route_journal(const std::string& records_dir) {
  return join_path(records_dir, "routes.undo");
}

DaemonSession::DaemonSession(std::string records_dir, AppsMode apps_mode)
    : routes(netd_route_journal(records_dir)),
      tun_record_(netd_tun_record(records_dir)),
      apps_mode_(apps_mode) {}

void DaemonSession::record_tun() {
  tun_index_ = tun_link_index(tun->name());
  if (tun_index_ == 0) throw Error(fmt::format("create TUN {}", tun->name()), Error("the device vanished"));
  nlohmann::json j = {{"name", tun->name()}, {"ifindex", tun_index_}};
  try {
    replace_file(tun_record_, j.dump() + "\n", 0600);
  } catch (const Error& e) {
    log::warn(kTarget, "cannot record TUN {}: {:#}", tun->name(), e);
  }
}

DaemonSession::~DaemonSession() { release(); }

void DaemonSession::release() noexcept {
  // The keeper first: nothing may be put back once the undo has begun. Then the routes: those
  // through the device would vanish with it and their undo only warn.
  bypass.reset();
  undo_routes(routes);
  restore_dns_on_drop(dns);
  watcher.reset();
  if (filter) remove_app_filter(*filter);
  filter.reset();
  ingress.reset();
  if (tun) {
    // The client's descriptor (persistent or not) would keep the device; it goes all the same.
    delete_recorded_tun(tun_index_, tun->name());
    tun.reset();
    ::unlink(tun_record_.c_str());
  }
}

void DaemonSession::update_apps(const std::vector<std::string>& values) {
  if (!filter) throw Error("the running tunnel has no app filter; reconnect to install one");
  update_app_filter(*filter, values);
}

std::unique_ptr<DaemonSession> start_netd_tunnel(const UpRequest& request, uint32_t peer_uid,
                                                 const NetdHostView& host) {
  // Whatever an earlier filter left goes first, for every "up".
  purge_app_filter();
  CheckedUpRequest r = check_up_request(request, peer_uid, host);
  const std::string records = netd_paths().records_dir;
  auto session = std::make_unique<DaemonSession>(records, r.apps_mode);

  // The device; from here on every way out closes it (the session's release).
  TunSettings settings{r.tun_name,
                       asio::ip::network_v4(r.tun_addr.addr().to_asio().to_v4(), r.tun_addr.prefix()),
                       r.mtu};
  session->tun.emplace(create_tun(settings));
  session->record_tun();

  // The SSH server stays outside the tunnel; with IPv6 blocked its IPv6 addresses need their
  // bypass as much, or the block would cut an ssh connection that runs over IPv6.
  // The kernel deletes them with a link that goes down; the keeper puts them back.
  session->bypass =
      keep_bypass_routes(bypass_server_addresses(session->routes, r.bypass_v4, r.bypass_v6, r.ipv6));
  if (r.ipv6 == Ipv6Mode::on) add_ipv6_addr(session->routes, r.tun_addr6, r.tun_name);

  // The DNS servers get host routes through the device, as in a root run: their queries must
  // take the tunnel even when the configured routes do not cover them.
  std::vector<IpAddr> server_all = r.bypass_v4;
  server_all.insert(server_all.end(), r.bypass_v6.begin(), r.bypass_v6.end());
  RoutePlan plan = build_route_plan(r.routes, r.exclude_routes,
                                    r.dns_override ? DnsMode::override : DnsMode::off,
                                    r.dns_servers, r.ipv6, server_all);
  // By routing mode: the filter goes in while the main table still holds the host's own
  // routes (deny mode copies them); in allow mode the plan lives in the filter's table alone.
  if (r.apps_mode != AppsMode::off) {
    AppFilterSettings filter{r.apps_mode == AppsMode::allow ? r.local_cgroups : r.exclude_apps,
                             r.tun_name, r.bypass_v4, r.bypass_v6, plan, r.ipv6, r.apps_mode,
                             // names stand for the peer's own applications, in its slice alone
                             WordScope{peer_uid, "/proc"}};
    session->filter = install_app_filter(filter, session->routes);
  }
  if (r.apps_mode != AppsMode::allow) apply_route_plan(plan, session->routes, r.tun_name);
  if (session->filter) session->watcher = start_app_filter_watcher(*session->filter);
  // No source the client could forge gets past the device, from the first packet it writes:
  // the descriptor is handed over only after this, with the session's own routes in place.
  session->ingress = std::make_unique<TunIngressGuard>(session->tun->name());

  session->dns = DnsGuard(override_dns(r.tun_name, !r.dns_override, r.dns_servers, records));
  if (r.mode == RoutingMode::local && r.dns_override) {
    log::warn(kTarget,
              "mode=local changes the system resolver globally: applications outside the local "
              "allow-list (velmora.slice + include_apps) will query dns_server directly, not "
              "through the tunnel");
  }
  return session;
}

void recover_netd_leftovers(const std::string& records_dir) {
  try {
    check_private_dir(records_dir);
  } catch (const Error& e) {
    log::warn(kTarget, "not reading the records in {}: {:#}", records_dir, e);
    return;
  }
  if (size_t n = replay_route_journal(netd_route_journal(records_dir)))
    log::info(kTarget, "undid {} route changes of an earlier velmora-netd", n);
  restore_leftover_dns(records_dir);
  purge_app_filter();
  delete_ingress_table();
  const std::string record = netd_tun_record(records_dir);
  try {
    if (auto text = read_trusted_file(record)) {
      auto j = nlohmann::json::parse(*text);
      const std::string name = j.at("name").get<std::string>();
      if (delete_recorded_tun(j.at("ifindex").get<int>(), name))
        log::info(kTarget, "deleted TUN {} of an earlier velmora-netd", name);
    }
  } catch (...) {
    log::warn(kTarget, "ignoring unreadable TUN record {}: {:#}", record, current_error());
  }
  ::unlink(record.c_str());
}

}  // namespace velmora
