#include "netd/setup.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appfilter/purge.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/private_files.hpp"
#include "netd/paths.hpp"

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
    : host(netd_route_journal(records_dir)),
      tun_record_(netd_tun_record(records_dir)),
      apps_mode_(apps_mode) {
  // The client's descriptor (persistent or not) would keep the device; it goes all the same.
  host.before_device_closes = [this](const TunDevice& tun) {
    if (tun_index_ == 0) return;
    delete_recorded_tun(tun_index_, tun.name());
    ::unlink(tun_record_.c_str());
  };
}

void DaemonSession::record_tun() {
  const std::string& name = host.tun->name();
  tun_index_ = tun_link_index(name);
  if (tun_index_ == 0) throw Error(fmt::format("create TUN {}", name), Error("the device vanished"));
  nlohmann::json j = {{"name", name}, {"ifindex", tun_index_}};
  try {
    replace_file(tun_record_, j.dump() + "\n", 0600);
  } catch (const Error& e) {
    log::warn(kTarget, "cannot record TUN {}: {:#}", name, e);
  }
}

DaemonSession::~DaemonSession() { release(); }

void DaemonSession::release() noexcept {
  // The ingress rules go after the device, so that no packet the client writes meets a device
  // without them.
  host.release();
  ingress.reset();
}

void DaemonSession::update_apps(const std::vector<std::string>& values) {
  if (!host.filter) throw Error("the running tunnel has no app filter; reconnect to install one");
  update_app_filter(*host.filter, values);
}

std::unique_ptr<DaemonSession> open_daemon_session(const CheckedUpRequest& r, uint32_t peer_uid) {
  const std::string records = netd_paths().records_dir;
  auto session = std::make_unique<DaemonSession>(records, r.apps_mode);
  HostSettings settings{
      .tun = host_tun_settings(r.tun_name, r.tun_addr, r.mtu),
      .tun_addr6 = r.tun_addr6,
      .ipv6 = r.ipv6,
      .mode = r.mode,
      .server_v4 = r.bypass_v4,
      .server_v6 = r.bypass_v6,
      .routes = r.routes,
      .exclude_routes = r.exclude_routes,
      .dns_override = r.dns_override,
      .dns_servers = r.dns_servers,
      .dns_backup_dir = records,
      .apps_mode = r.apps_mode,
      .filter_cgroups = r.apps_mode == AppsMode::allow ? r.local_cgroups : r.exclude_apps,
      // names stand for the peer's own applications, in its slice alone
      .words = WordScope{peer_uid, "/proc"},
      .log_target = std::string(kTarget),
  };
  // From here on every way out releases what exists (the session's destructor).
  open_host_session(session->host, settings);
  session->record_tun();
  // No source the client could forge gets past the device, from the first packet it writes:
  // the descriptor is handed over only after this, with the session's own routes in place.
  session->ingress = std::make_unique<TunIngressGuard>(session->host.tun->name());
  return session;
}

std::unique_ptr<DaemonSession> start_netd_tunnel(const UpRequest& request, uint32_t peer_uid,
                                                 const NetdHostView& host) {
  // Whatever an earlier filter left goes first, for every "up".
  purge_app_filter();
  return open_daemon_session(check_up_request(request, peer_uid, host), peer_uid);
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
