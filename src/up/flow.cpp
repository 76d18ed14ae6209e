#include "up/flow.hpp"

#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "appfilter/filter.hpp"
#include "dns/discovery.hpp"
#include "common/blocking_pool.hpp"
#include "ssh/udp_session.hpp"

namespace velmora {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Ipv6Mode> UpFlow::connect_server() {
  transport.emplace(co_await connect_transport(config));
  RemoteCommand remote;
  if (SshSession* session = ssh()) remote = bind_remote_command(config, session->control_path);
  config = co_await discover_server_dns(config, std::move(remote));
  co_return co_await probe_server_ipv6(config, ssh());
}

asio::awaitable<void> UpFlow::start_udp_gateway() {
  auto ex = co_await asio::this_coro::executor;
  if (auto helper = co_await spawn_udp_helper(config, ssh())) {
    auto child = std::make_shared<proc::Child>(std::move(helper->child));
    auto client = std::make_shared<UdpgwClient>(ex, std::move(*helper->to_helper),
                                                std::move(*helper->from_helper), UdpgwOptions{},
                                                child);
    udp = UdpGateway{std::move(client), std::move(child)};
  }
}

std::optional<FilterState> UpFlow::filter_state() const {
  if (config.apps_mode == AppsMode::off) return std::nullopt;
  return FilterState{std::string(filter_mode_word(config.apps_mode)), config.filter_cgroups};
}

asio::awaitable<void> UpFlow::write_first_state(State state, std::string privilege) {
  state = with_privilege(std::move(state), std::move(privilege));
  state = with_mode(std::move(state), std::string(to_text(config.mode)));
  state = with_profile(std::move(state), config.profile_name);
  const StateLocation location = state_location(config);
  co_await offload([&] { write_state(state, location); });
  state_written = true;
  State ready = clone_state(state);
  ready.ready = true;
  mark_ready = MarkReady{std::move(ready), location};
}

// The set-up's own failure as a value: `||` waits for the first branch that succeeds, so a
// failing set-up must not throw there.
asio::awaitable<std::optional<Error>> UpFlow::try_set_up() {
  try {
    // Another live tunnel of this instance refuses the run.
    lock = co_await offload([&] { return ensure_not_running(state_location(config)); });
    co_await set_up();
  } catch (...) {
    co_return current_error();
  }
  co_return std::nullopt;
}

asio::awaitable<void> UpFlow::tear_down() {
  if (control) co_await offload([&] { control.reset(); });
  co_await release();
  if (state_written) {
    const StateLocation location = state_location(config);
    co_await offload([&] { remove_state_file(location); });
    state_written = false;
  }
  tun.reset();
  if (udp) {
    udp->child->kill();
    try {
      co_await udp->child->wait();
    } catch (...) {
      // ignored: the child is gone either way
    }
    udp.reset();
  }
  if (SshSession* session = ssh()) co_await wait_ssh_children(std::move(*session));
  transport.reset();
}

asio::awaitable<void> UpFlow::run() {
  auto ex = co_await asio::this_coro::executor;
  auto signals = install_shutdown_signals(ex);

  std::optional<Error> failure;
  try {
    auto first = co_await (try_set_up() || wait_shutdown_signal(*signals));
    if (first.index() == 0)
      failure = std::move(std::get<0>(first));
    else
      failure = Error(fmt::format("interrupted by {}", std::get<1>(first)));
  } catch (...) {
    failure = current_error();
  }

  if (!failure) {
    TunnelParts parts{
        .tun = std::move(*tun),
        .udp = std::exchange(udp, std::nullopt),
        .session = std::exchange(transport->session, std::nullopt),
        .mark_ready = std::exchange(mark_ready, std::nullopt),
        .plan = take_plan(),
        .socks_addr = transport->socks_addr,
        .liveness = liveness(),
        .own_transport = own_transport(),
    };
    tun.reset();
    try {
      co_await run_tunnel(std::move(parts), config, *signals);
    } catch (...) {
      failure = current_error();
    }
  }

  co_await tear_down();
  if (failure) throw std::move(*failure);
}

}  // namespace velmora
