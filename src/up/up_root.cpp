#include "up/up_root.hpp"

#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/network_v4.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "appfilter/filter.hpp"
#include "appfilter/purge.hpp"
#include "appfilter/watcher.hpp"
#include "common/error.hpp"
#include "control/server.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "config/user.hpp"
#include "dns/discovery.hpp"
#include "dns/dns.hpp"
#include "tunnel/run_tunnel.hpp"
#include "routes/bypass_keeper.hpp"
#include "routes/host_addresses.hpp"
#include "common/blocking_pool.hpp"
#include "routes/operations.hpp"
#include "routes/plan.hpp"
#include "routes/route_guard.hpp"
#include "ssh/transport.hpp"
#include "ssh/udp_session.hpp"
#include "instance/running_tunnels.hpp"
#include "state/state.hpp"
#include "tun/tun.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

// The address and network types of the routing code, whichever they are.
using RouteNetwork = decltype(RoutePlan::routes)::value_type;
using RouteAddress = decltype(RoutePlan::dns_hosts)::value_type;

template <class T>
std::string text_of(const T& v) {
  if constexpr (requires { v.to_string(); })
    return v.to_string();
  else
    return v.text();
}

template <class To, class From>
To convert(const From& v) {
  auto parsed = To::parse(text_of(v));
  if (!parsed) throw Error(fmt::format("bad address {}", text_of(v)));
  return *parsed;
}

template <class To, class From>
std::vector<To> convert_all(const std::vector<From>& in) {
  std::vector<To> out;
  out.reserve(in.size());
  for (const auto& v : in) out.push_back(convert<To>(v));
  return out;
}

}  // namespace

void check_root_tun_networks(const Config& config, bool ipv6_on, const std::vector<IpNet>& host) {
  check_tun_network_free(config.tun_addr, host, "TUN address");
  if (ipv6_on) check_tun_network_free(config.tun_addr6, host, "TUN IPv6 address");
}

namespace {

// Everything the root flow has changed or started, newest last. Whatever exists when the run
// ends is undone by `tear_down`; the members' own releases are the last resort.
struct RootRun {
  explicit RootRun(Config c)
      : config(std::move(c)), routes(build_route_journal_path(config.state_dir, config.instance)) {}

  Config config;  // the run's settings; set-up adds the server's DNS servers
  // Held from before the first change of the host until after the last undo: while it is held,
  // this run counts as alive for `status`, `down` and every other `up` of the instance.
  RunLock lock;
  RouteGuard routes;
  std::unique_ptr<BypassKeeper> bypass;  // stopped before `routes` is undone
  std::optional<Transport> transport;
  std::optional<UdpGateway> udp;
  std::optional<TunDevice> tun;
  std::shared_ptr<AppFilter> filter;
  std::unique_ptr<AppFilterWatcher> watcher;
  DnsGuard dns;
  bool state_written = false;
  std::unique_ptr<ControlServer> control;
  std::optional<MarkReady> mark_ready;
};

// The awaiting frame (up_root) owns `run`.
asio::awaitable<void> set_up(RootRun& run) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto ex = co_await asio::this_coro::executor;
  Config& config = run.config;

  // 1-2. Another live tunnel of this instance refuses the run; leftovers of a crashed one go.
  run.lock = co_await offload([&] { return ensure_not_running(state_location(config)); });
  co_await offload([&] { purge_app_filter(); });

  // 3-5. The transport, and what the server tells about itself.
  run.transport.emplace(co_await connect_transport(config));
  SshSession* session = run.transport->session ? &*run.transport->session : nullptr;
  RemoteCommand remote;
  if (session) remote = bind_remote_command(config, session->control_path);
  config = co_await discover_server_dns(config, std::move(remote));
  const Ipv6Mode ipv6 = co_await probe_server_ipv6(config, session);
  const bool ipv6_on = ipv6 == Ipv6Mode::on;
  co_await offload([&] { check_root_tun_networks(config, ipv6_on, list_host_addresses()); });

  // 6. The server's own addresses stay outside the tunnel, over the routes that serve them now.
  std::vector<RouteAddress> server_v4, server_v6;
  if (run.transport->server) {
    server_v4 = convert_all<RouteAddress>(run.transport->server->ipv4_addrs);
    server_v6 = convert_all<RouteAddress>(run.transport->server->ipv6_addrs);
    // With IPv6 blocked the server's IPv6 addresses need their bypass as much: the block must
    // not cut an ssh connection that runs over IPv6.
    auto kept = co_await offload([&] {
      return bypass_server_addresses(run.routes, server_v4, server_v6, ipv6);
    });
    // ... and come back when the kernel deletes them with a link that goes down.
    run.bypass = keep_bypass_routes(std::move(kept));
  }

  // 7. The UDP helper session.
  if (auto helper = co_await spawn_udp_helper(config, session)) {
    auto child = std::make_shared<proc::Child>(std::move(helper->child));
    auto client = std::make_shared<UdpgwClient>(ex, std::move(*helper->to_helper),
                                                std::move(*helper->from_helper), UdpgwOptions{},
                                                child);
    run.udp = UdpGateway{std::move(client), std::move(child)};
  }

  // 8-9. The TUN device with its addresses.
  TunSettings tun_settings{
      config.tun_name,
      asio::ip::network_v4(config.tun_addr.addr().to_asio().to_v4(), config.tun_addr.prefix()),
      config.mtu};
  run.tun = co_await offload([&] { return std::optional<TunDevice>(create_tun(tun_settings)); });
  if (ipv6_on) {
    co_await offload(
        [&] { add_ipv6_addr(run.routes, convert<RouteNetwork>(config.tun_addr6), config.tun_name); });
  }
  log::info("velmora", "TUN {} is up (mtu {})", config.tun_name, config.mtu);

  // 10-12. The route plan in the main table.
  std::vector<RouteAddress> server_all = server_v4;
  server_all.insert(server_all.end(), server_v6.begin(), server_v6.end());
  RoutePlan plan = build_route_plan(
      convert_all<RouteNetwork>(config.routes), convert_all<RouteNetwork>(config.exclude_routes),
      config.dns_mode, convert_all<RouteAddress>(config.dns_servers), ipv6, server_all);
  // The filter goes in while the main table still holds the host's own routes: deny mode copies
  // them into its table. In allow mode the plan lives in the filter's table alone.
  AppFilterSettings filter_settings{config.filter_cgroups, config.tun_name, server_v4, server_v6,
                                    plan, ipv6, config.apps_mode,
                                    WordScope{target_user().uid, "/proc"}};
  run.filter = co_await offload([&] { return install_app_filter(filter_settings, run.routes); });
  if (run.filter) run.watcher = start_app_filter_watcher(*run.filter);
  if (config.apps_mode != AppsMode::allow)
    co_await offload([&] { apply_route_plan(plan, run.routes, config.tun_name); });

  // 13-14. DNS.
  run.dns = DnsGuard(co_await offload([&] {
    return apply_dns_settings(config.dns_mode, convert_all<RouteAddress>(config.dns_servers),
                              build_dns_backup_dir(config.state_dir, config.instance),
                              config.tun_name);
  }));
  if (config.mode == RoutingMode::local && config.dns_mode == DnsMode::override) {
    log::warn("velmora",
              "mode=local changes the system resolver globally: applications outside the local "
              "allow-list (velmora.slice + include_apps) will query dns_server directly, not "
              "through the tunnel");
  }

  // 15-16. The state file, not ready yet, and its ready copy.
  std::optional<FilterState> filter_state;
  if (config.apps_mode != AppsMode::off)
    filter_state = FilterState{std::string(filter_mode_word(config.apps_mode)), config.filter_cgroups};
  State state = new_state(config.tun_name, clone_dns_state(run.dns.state()), std::move(filter_state));
  state = with_privilege(std::move(state), "root");
  state = with_mode(std::move(state), std::string(to_text(config.mode)));
  state = with_profile(std::move(state), config.profile_name);
  co_await offload([&] { write_state(state, state_location(config)); });
  run.state_written = true;
  State ready = clone_state(state);
  ready.ready = true;
  run.mark_ready = MarkReady{std::move(ready), state_location(config)};

  // 17. The control socket, for live changes of the filter's list.
  if (run.filter) {
    run.control = co_await offload(
        [&] { return start_control_server(config, ControlTarget::local(run.filter), config.apps_mode); });
  }
}

// Kills and reaps the UDP helper session; never fails.
asio::awaitable<void> stop_udp_helper(RootRun& run) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_root's frame
  if (!run.udp) co_return;
  run.udp->child->kill();
  try {
    co_await run.udp->child->wait();
  } catch (...) {
    // ignored: the child is gone either way
  }
  run.udp.reset();
}

// Removes the application filter, if any; never fails.
asio::awaitable<void> remove_filter(RootRun& run) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_root's frame
  if (!run.filter) co_return;
  co_await offload([&] { run.filter->remove(); });
  run.filter.reset();
}

// Undoes whatever `run` holds; never fails. The keeper of the bypass routes goes first (no route
// may be put back once the undo has begun), then the watcher (no reload may run while the filter
// goes), then DNS and the state file. After a run: the routes (before the TUN device
// closes, since routes through the device vanish with it and their undo would only warn), the
// filter, the device, the UDP helper. After a failed set-up, what set-up made goes newest
// first: the filter, the TUN device, the UDP helper, the routes. Then ssh.
asio::awaitable<void> tear_down(RootRun& run, bool set_up_failed) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_root's frame
  const StateLocation location = state_location(run.config);
  if (run.bypass) co_await offload([&] { run.bypass.reset(); });
  if (run.watcher) co_await offload([&] { run.watcher.reset(); });
  if (run.control) co_await offload([&] { run.control.reset(); });
  co_await offload([&] { restore_dns_on_drop(run.dns); });
  if (run.state_written) {
    co_await offload([&] { remove_state_file(location); });
    run.state_written = false;
  }
  if (set_up_failed) {
    co_await remove_filter(run);
    run.tun.reset();
    co_await stop_udp_helper(run);
    co_await offload([&] { undo_routes(run.routes, /*device_closed=*/true); });
  } else {
    co_await offload([&] { undo_routes(run.routes); });
    co_await remove_filter(run);
    run.tun.reset();
    co_await stop_udp_helper(run);
  }
  if (run.transport && run.transport->session) co_await wait_ssh_children(std::move(*run.transport->session));
  run.transport.reset();
}

// The set-up's own failure as a value: `||` waits for the first branch that succeeds, so a
// failing set-up must not throw there.
asio::awaitable<std::optional<Error>> try_set_up(RootRun& run) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_root's frame
  try {
    co_await set_up(run);
  } catch (...) {
    co_return current_error();
  }
  co_return std::nullopt;
}

// A signal during set-up fails the run: "interrupted by SIGTERM".
asio::awaitable<std::string> signal_during_set_up(asio::signal_set& signals) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_root's frame
  co_return co_await wait_shutdown_signal(signals);
}

}  // namespace

asio::awaitable<void> up_root(Config config) {
  auto ex = co_await asio::this_coro::executor;
  // Installed before anything changes and kept to the end, so that no signal of this run takes
  // the process down before its changes are undone.
  auto signals = install_shutdown_signals(ex);
  RootRun run(std::move(config));

  std::optional<Error> failure;
  try {
    auto first = co_await (try_set_up(run) || signal_during_set_up(*signals));
    if (first.index() == 0)
      failure = std::move(std::get<0>(first));
    else
      failure = Error(fmt::format("interrupted by {}", std::get<1>(first)));
  } catch (...) {
    failure = current_error();
  }

  const bool set_up_failed = failure.has_value();
  if (!failure) {
    TunnelParts parts{std::move(*run.tun),
                      std::move(run.udp),
                      run.transport->session ? std::move(run.transport->session) : std::nullopt,
                      std::move(run.mark_ready),
                      std::nullopt,
                      run.transport->socks_addr,
                      {},
                      own_transport_endpoints(run.transport->server ? &*run.transport->server
                                                                    : nullptr)};
    run.tun.reset();
    run.udp.reset();
    run.transport->session.reset();
    try {
      co_await run_tunnel(std::move(parts), run.config, *signals);
    } catch (...) {
      failure = current_error();
    }
  }

  co_await tear_down(run, set_up_failed);
  if (failure) throw std::move(*failure);
}

}  // namespace velmora
