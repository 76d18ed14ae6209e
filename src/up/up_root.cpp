#include "up/up_root.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "appfilter/filter.hpp"
#include "appfilter/purge.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "config/user.hpp"
#include "control/server.hpp"
#include "dns/dns.hpp"
#include "host/session.hpp"
#include "instance/running_tunnels.hpp"
#include "routes/host_addresses.hpp"
#include "common/blocking_pool.hpp"
#include "routes/plan.hpp"
#include "routes/route_guard.hpp"
#include "state/state.hpp"
#include "up/flow.hpp"

namespace velmora {

void check_root_tun_networks(const Config& config, bool ipv6_on, const std::vector<IpNet>& host) {
  check_tun_network_free(config.tun_addr, host, "TUN address");
  if (ipv6_on) check_tun_network_free(config.tun_addr6, host, "TUN IPv6 address");
}

HostSettings root_host_settings(const Config& config, Ipv6Mode ipv6,
                                const ServerAddresses* server) {
  HostSettings s;
  s.tun = host_tun_settings(config.tun_name, config.tun_addr, config.mtu);
  s.tun_addr6 = config.tun_addr6;
  s.ipv6 = ipv6;
  s.mode = config.mode;
  if (server) {
    s.server_v4 = server->ipv4_addrs;
    s.server_v6 = server->ipv6_addrs;
  }
  s.routes = config.routes;
  s.exclude_routes = config.exclude_routes;
  s.dns_override = config.dns_mode == DnsMode::override;
  s.dns_servers = config.dns_servers;
  s.dns_backup_dir = build_dns_backup_dir(config.state_dir, config.instance);
  s.apps_mode = config.apps_mode;
  s.filter_cgroups = config.filter_cgroups;
  s.words = WordScope{target_user().uid, "/proc"};
  s.log_target = "velmora";
  return s;
}

namespace {

// The root flow: the host session in this process, the state file and the control socket.
class RootUp final : public UpFlow {
 public:
  using UpFlow::UpFlow;

 private:
  asio::awaitable<void> set_up() override;
  asio::awaitable<void> release() override;

  std::unique_ptr<HostSession> host;
};

asio::awaitable<void> RootUp::set_up() {
  // The leftovers of a crashed run go.
  co_await offload([&] { purge_app_filter(); });

  const Ipv6Mode ipv6 = co_await connect_server();
  const bool ipv6_on = ipv6 == Ipv6Mode::on;
  co_await offload([&] { check_root_tun_networks(config, ipv6_on, list_host_addresses()); });
  co_await start_udp_gateway();

  host = std::make_unique<HostSession>(build_route_journal_path(config.state_dir, config.instance));
  const HostSettings settings = root_host_settings(config, ipv6, server());
  co_await offload([&] { open_host_session(*host, settings); });
  log::info("velmora", "TUN {} is up (mtu {})", config.tun_name, config.mtu);
  // The run loop owns the device from the hand-over on; until then a failure closes it after
  // the host session's release, as that release would.
  tun = std::move(host->tun);
  host->tun.reset();

  // The state file, not ready yet, and its ready copy.
  co_await write_first_state(
      new_state(config.tun_name, clone_dns_state(host->dns.state()), filter_state()), std::string(kPrivilegeRoot));

  // The control socket, for live changes of the filter's list.
  if (host->filter) {
    control = co_await offload([&] {
      return start_control_server(config, ControlTarget::local(host->filter), config.apps_mode);
    });
  }
}

asio::awaitable<void> RootUp::release() {
  if (host) co_await offload([&] { host->release(); });
  host.reset();
}

}  // namespace

asio::awaitable<void> up_root(Config config) { co_await RootUp(std::move(config)).run(); }

}  // namespace velmora
