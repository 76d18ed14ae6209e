#include "up/up_netd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "appfilter/filter.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "control/server.hpp"
#include "dns/discovery.hpp"
#include "dns/dns.hpp"
#include "instance/running_tunnels.hpp"
#include "netd/client.hpp"
#include "netd/install.hpp"
#include "common/blocking_pool.hpp"
#include "ssh/transport.hpp"
#include "ssh/udp_session.hpp"
#include "state/state.hpp"
#include "tun/tun.hpp"
#include "tunnel/run_tunnel.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

// What the daemon flow has started or opened, newest last; `tear_down` ends whatever exists.
struct NetdRun {
  explicit NetdRun(Config c) : config(std::move(c)) {}

  Config config;  // the run's settings; set-up adds the server's DNS servers
  // Held from the start until the run has ended everything: while it is held the run counts as
  // alive for `status`, `down` and every other `up` of the instance.
  RunLock lock;
  std::optional<Transport> transport;
  std::optional<UdpGateway> udp;
  std::shared_ptr<SharedNetdSession> session;
  std::optional<TunDevice> tun;
  bool state_written = false;
  std::optional<MarkReady> mark_ready;
  std::unique_ptr<ControlServer> control;
};

asio::awaitable<void> set_up(NetdRun& run) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_via_netd's frame
  Config& config = run.config;
  auto ex = co_await asio::this_coro::executor;

  // 1-2. Another live tunnel of this instance refuses the run; the daemon must be current.
  run.lock = co_await offload([&] { return ensure_not_running(state_location(config)); });
  co_await offload([&] { ensure_netd_installed(); });

  // 3-6. The transport, what the server tells about itself, the UDP helper session.
  run.transport.emplace(co_await connect_transport(config));
  SshSession* ssh = run.transport->session ? &*run.transport->session : nullptr;
  RemoteCommand remote;
  if (ssh) remote = bind_remote_command(config, ssh->control_path);
  config = co_await discover_server_dns(config, std::move(remote));
  const Ipv6Mode ipv6 = co_await probe_server_ipv6(config, ssh);
  if (auto helper = co_await spawn_udp_helper(config, ssh)) {
    auto child = std::make_shared<proc::Child>(std::move(helper->child));
    auto client = std::make_shared<UdpgwClient>(ex, std::move(*helper->to_helper),
                                                std::move(*helper->from_helper), UdpgwOptions{},
                                                child);
    run.udp = UdpGateway{std::move(client), std::move(child)};
  }

  // 7-8. The daemon's session and the TUN device it passes back.
  const ServerAddresses* server = run.transport->server ? &*run.transport->server : nullptr;
  NetdSession opened =
      co_await offload([&] { return connect_netd_session(config, ipv6, server); });
  int tun_fd = opened.tun_fd.release();
  const std::string tun_name = opened.tun;
  run.session = std::make_shared<SharedNetdSession>(std::move(opened));
  try {
    run.tun.emplace(adopt_tun_fd(tun_fd, tun_name, config.mtu));
  } catch (...) {
    ::close(tun_fd);
    throw;
  }
  if (config.dns_mode == DnsMode::override && !config.udp)
    log::warn("velmora", "DNS override needs the UDP gateway; DNS may not resolve through the helper");

  // 11. The state file, not ready yet, and its ready copy.
  std::optional<FilterState> filter;
  if (config.apps_mode != AppsMode::off)
    filter = FilterState{std::string(filter_mode_word(config.apps_mode)), config.filter_cgroups};
  std::optional<DnsState> dns;
  if (config.dns_mode == DnsMode::override)
    dns = DnsState{tun_name, "helper", std::nullopt, dns_server_text(config.dns_servers), std::nullopt};
  State state = new_state(tun_name, std::move(dns), std::move(filter));
  state = with_privilege(std::move(state), "helper");
  state = with_mode(std::move(state), std::string(to_text(config.mode)));
  state = with_profile(std::move(state), config.profile_name);
  co_await offload([&] { write_state(state, state_location(config)); });
  run.state_written = true;
  log::info("velmora", "TUN {} is up via velmora-netd (mtu {})", tun_name, config.mtu);
  State ready = clone_state(state);
  ready.ready = true;
  run.mark_ready = MarkReady{std::move(ready), state_location(config)};

  // 14. The control socket forwards `apply-apps` changes into the daemon's session.
  ControlTarget target{[session = run.session](const std::string& list,
                                               const std::vector<std::string>& cgroups) {
    session->update_apps(list, cgroups);
  }};
  run.control = co_await offload([&] { return start_control_server(config, target, config.apps_mode); });
}

// Ends whatever `run` holds; never fails. The daemon undoes its host changes once the session
// is closed.
asio::awaitable<void> tear_down(NetdRun& run) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_via_netd's frame
  const Config& config = run.config;
  if (run.control) co_await offload([&] { run.control.reset(); });
  if (run.session) {
    auto session = run.session;
    co_await offload([&] { session->close(); });
  }
  if (run.state_written) {
    co_await offload([&] { remove_state_file(state_location(config)); });
    run.state_written = false;
  }
  run.tun.reset();
  if (run.udp) {
    run.udp->child->kill();
    try {
      co_await run.udp->child->wait();
    } catch (...) {
    }
    run.udp.reset();
  }
  if (run.transport && run.transport->session)
    co_await wait_ssh_children(std::move(*run.transport->session));
  run.transport.reset();
}

asio::awaitable<std::optional<Error>> try_set_up(NetdRun& run) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_via_netd's frame
  try {
    co_await set_up(run);
  } catch (...) {
    co_return current_error();
  }
  co_return std::nullopt;
}

asio::awaitable<std::string> signal_during_set_up(asio::signal_set& signals) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_via_netd's frame
  co_return co_await wait_shutdown_signal(signals);
}

}  // namespace

asio::awaitable<void> up_via_netd(Config config) {
  auto ex = co_await asio::this_coro::executor;
  auto signals = install_shutdown_signals(ex);
  NetdRun run(std::move(config));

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

  if (!failure) {
    std::shared_ptr<SharedNetdSession> session = run.session;
    TunnelParts parts{std::move(*run.tun),
                      std::move(run.udp),
                      run.transport->session ? std::move(run.transport->session) : std::nullopt,
                      std::move(run.mark_ready),
                      std::nullopt,
                      run.transport->socks_addr,
                      [session] { return session->check(); },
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

  co_await tear_down(run);
  if (failure) throw std::move(*failure);
}

}  // namespace velmora
