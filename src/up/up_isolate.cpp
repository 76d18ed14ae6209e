#include "up/up_isolate.hpp"

#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "dns/discovery.hpp"
#include "instance/running_tunnels.hpp"
#include "isolate/holder.hpp"
#include "isolate/holder_client.hpp"
#include "common/blocking_pool.hpp"
#include "routes/plan.hpp"
#include "ssh/transport.hpp"
#include "ssh/udp_session.hpp"
#include "state/state.hpp"
#include "tun/tun.hpp"
#include "tunnel/run_tunnel.hpp"
#include "tunnel/tcp_flow.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kDnsWithoutUdp =
    "mode=isolate resolves DNS through the VPN, but udp=false; set udp=true or configure a "
    "directly reachable dns_server in exclude_routes";

// Everything the isolate flow has started, newest last; `tear_down` releases what exists.
struct IsolateRun {
  explicit IsolateRun(Config c) : config(std::move(c)) {}

  Config config;  // the run's settings; set-up adds the server's DNS servers
  // Held from the start until the run has undone everything: while it is held the run counts as
  // alive for `status`, `down`, `run` and every other `up` of the instance.
  RunLock lock;
  std::optional<Transport> transport;
  std::optional<NamespaceHolder> holder;
  std::optional<TunDevice> tun;
  std::optional<UdpGateway> udp;
  std::optional<RoutePlan> plan;
  bool state_written = false;
  std::optional<MarkReady> mark_ready;
};

// Tunnelled DNS needs the UDP gateway.
void check_dns_without_udp(const Config& config, const RoutePlan& plan) {
  if (config.udp) return;
  for (const auto& server : config.dns_servers) {
    const auto address = server.to_asio();
    if (address.is_v6() && plan.ipv6 != Ipv6Mode::on) continue;
    if (classify_destination(plan, address) == Verdict::tunnel) throw Error(kDnsWithoutUdp);
  }
}

asio::awaitable<void> set_up(IsolateRun& run) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_isolate's frame
  auto ex = co_await asio::this_coro::executor;
  Config& config = run.config;

  // 1-2. AppArmor's refusal, and no second tunnel of this instance.
  if (auto refusal = check_apparmor_userns()) throw Error(*refusal);
  run.lock = co_await offload([&] { return ensure_not_running(state_location(config)); });

  // 3-6. The transport, the server's facts and the plan (never installed on the host).
  run.transport.emplace(co_await connect_transport(config));
  SshSession* session = run.transport->session ? &*run.transport->session : nullptr;
  RemoteCommand remote;
  if (session) remote = bind_remote_command(config, session->control_path);
  config = co_await discover_server_dns(config, std::move(remote));
  const Ipv6Mode ipv6 = co_await probe_server_ipv6(config, session);
  RoutePlan plan = build_route_plan(config, ipv6);
  plan.own_net = IpNet(config.tun_addr.network(), config.tun_addr.prefix());

  // 7. DNS without UDP, before any holder starts.
  check_dns_without_udp(config, plan);

  // 8-9. The holder and its TUN device.
  std::optional<SpawnedHolder> spawned = co_await offload(
      [&] { return std::optional<SpawnedHolder>(spawn_namespace_holder(ex, config, ipv6)); });
  run.holder.emplace(std::move(spawned->holder));
  const std::string tun_name = run.holder->tun();
  run.tun = co_await offload([&] {
    return std::optional<TunDevice>(adopt_tun_fd(spawned->tun_fd.get(), tun_name, config.mtu));
  });
  spawned->tun_fd.release();  // the device owns it now

  // 10. The UDP helper session.
  if (auto helper = co_await spawn_udp_helper(config, session)) {
    auto child = std::make_shared<proc::Child>(std::move(helper->child));
    auto client = std::make_shared<UdpgwClient>(ex, std::move(*helper->to_helper),
                                                std::move(*helper->from_helper), UdpgwOptions{},
                                                child);
    run.udp = UdpGateway{std::move(client), std::move(child)};
  }

  // 11-13. The state file with the holder's record, and its ready copy.
  State state = new_state(tun_name, std::nullopt, FilterState{"allow", {}});
  state.isolate = IsolateState{run.holder->broker(), run.holder->pid(), tun_name};
  state = with_privilege(std::move(state), "isolate");
  state = with_mode(std::move(state), std::string(to_text(config.mode)));
  state = with_profile(std::move(state), config.profile_name);
  co_await offload([&] { write_state(state, state_location(config)); });
  run.state_written = true;
  log::info("velmora", "TUN {} is up in a rootless network namespace (broker {})", tun_name,
            run.holder->broker());
  State ready = clone_state(state);
  ready.ready = true;
  run.mark_ready = MarkReady{std::move(ready), state_location(config)};
  run.plan = std::move(plan);
}

// Stops the holder (its exit takes the namespace with it), removes the state file, releases the
// rest; never fails.
asio::awaitable<void> tear_down(IsolateRun& run) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_isolate's frame
  const Config& config = run.config;
  if (run.holder) {
    co_await offload([&] { run.holder->stop(); });
    run.holder.reset();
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

asio::awaitable<std::optional<Error>> try_set_up(IsolateRun& run) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_isolate's frame
  try {
    co_await set_up(run);
  } catch (...) {
    co_return current_error();
  }
  co_return std::nullopt;
}

asio::awaitable<std::string> signal_during_set_up(asio::signal_set& signals) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): owned by up_isolate's frame
  co_return co_await wait_shutdown_signal(signals);
}

}  // namespace

asio::awaitable<void> up_isolate(Config config) {
  auto ex = co_await asio::this_coro::executor;
  auto signals = install_shutdown_signals(ex);
  IsolateRun run(std::move(config));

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
    NamespaceHolder* holder = &*run.holder;
    TunnelParts parts{std::move(*run.tun),
                      std::move(run.udp),
                      run.transport->session ? std::move(run.transport->session) : std::nullopt,
                      std::move(run.mark_ready),
                      std::move(run.plan),
                      run.transport->socks_addr,
                      [holder] { return holder->check_alive(); },
                      // ssh runs outside the namespace: its packets never reach this device.
                      {}};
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
