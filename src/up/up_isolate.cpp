#include "up/up_isolate.hpp"

#include <optional>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "instance/running_tunnels.hpp"
#include "isolate/holder.hpp"
#include "isolate/holder_client.hpp"
#include "common/blocking_pool.hpp"
#include "routes/classify.hpp"
#include "routes/plan.hpp"
#include "state/state.hpp"
#include "tun/tun.hpp"
#include "up/flow.hpp"

namespace velmora {

namespace {

constexpr const char* kDnsWithoutUdp =
    "mode=isolate resolves DNS through the VPN, but udp=false; set udp=true or configure a "
    "directly reachable dns_server in exclude_routes";

// Tunnelled DNS needs the UDP gateway.
void check_dns_without_udp(const Config& config, const RoutePlan& plan) {
  if (config.udp) return;
  for (const auto& server : config.dns_servers)
    if (classify_destination(plan, server) == Verdict::tunnel) throw Error(kDnsWithoutUdp);
}

// The isolate flow: the namespace holder with the TUN device inside, and the route plan that
// classifies the run's flows; nothing on the host changes.
class IsolateUp final : public UpFlow {
 public:
  using UpFlow::UpFlow;

 private:
  std::optional<NamespaceHolder> holder;
  std::optional<RoutePlan> plan;

  asio::awaitable<void> set_up() override {
    auto ex = co_await asio::this_coro::executor;

    // AppArmor's refusal.
    if (auto refusal = check_apparmor_userns()) throw Error(*refusal);

    // The transport, the server's facts and the plan (never installed on the host).
    const Ipv6Mode ipv6 = co_await connect_server();
    RoutePlan route_plan = build_route_plan(config, ipv6);
    route_plan.own_net = IpNet(config.tun_addr.network(), config.tun_addr.prefix());

    // DNS without UDP, before any holder starts.
    check_dns_without_udp(config, route_plan);

    // The holder and its TUN device.
    std::optional<SpawnedHolder> spawned = co_await offload(
        [&] { return std::optional<SpawnedHolder>(spawn_namespace_holder(ex, config, ipv6)); });
    holder.emplace(std::move(spawned->holder));
    const std::string tun_name = holder->tun();
    tun = co_await offload([&] {
      return std::optional<TunDevice>(adopt_tun_fd(spawned->tun_fd.get(), tun_name, config.mtu));
    });
    spawned->tun_fd.release();  // the device owns it now

    co_await start_udp_gateway();

    // The state file with the holder's record, and its ready copy.
    State state = new_state(tun_name, std::nullopt, FilterState{"allow", {}});
    state.isolate = IsolateState{holder->broker(), holder->pid(), tun_name};
    co_await write_first_state(std::move(state), std::string(kPrivilegeIsolate));
    log::info("velmora", "TUN {} is up in a rootless network namespace (broker {})", tun_name,
              holder->broker());
    plan = std::move(route_plan);
  }

  // The holder's exit takes the namespace with it.
  asio::awaitable<void> release() override {
    if (!holder) co_return;
    co_await offload([&] { holder->stop(); });
    holder.reset();
  }

  std::optional<RoutePlan> take_plan() override { return std::exchange(plan, std::nullopt); }

  std::function<std::optional<Error>()> liveness() override {
    NamespaceHolder* running = &*holder;
    return [running] { return running->check_alive(); };
  }

  // ssh runs outside the namespace: its packets never reach this device.
  std::vector<asio::ip::tcp::endpoint> own_transport() const override { return {}; }
};

}  // namespace

asio::awaitable<void> up_isolate(Config config) { co_await IsolateUp(std::move(config)).run(); }

}  // namespace velmora
