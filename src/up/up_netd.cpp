#include "up/up_netd.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "config/config.hpp"
#include "control/server.hpp"
#include "dns/dns.hpp"
#include "instance/running_tunnels.hpp"
#include "netd/client.hpp"
#include "netd/install.hpp"
#include "common/blocking_pool.hpp"
#include "state/state.hpp"
#include "tun/tun.hpp"
#include "up/flow.hpp"

namespace velmora {

namespace {

// The daemon flow: the daemon's session, which makes every host change and passes the device
// back, the state file and the control socket that forwards into the session.
class NetdUp final : public UpFlow {
 public:
  using UpFlow::UpFlow;

 private:
  std::shared_ptr<SharedNetdSession> session;

  asio::awaitable<void> set_up() override {
    // The daemon must be current.
    co_await offload([&] { ensure_netd_installed(); });

    const Ipv6Mode ipv6 = co_await connect_server();
    co_await start_udp_gateway();

    // The daemon's session and the TUN device it passes back.
    NetdSession opened =
        co_await offload([&] { return connect_netd_session(config, ipv6, server()); });
    int tun_fd = opened.tun_fd.release();
    const std::string tun_name = opened.tun;
    session = std::make_shared<SharedNetdSession>(std::move(opened));
    try {
      tun.emplace(adopt_tun_fd(tun_fd, tun_name, config.mtu));
    } catch (...) {
      ::close(tun_fd);
      throw;
    }
    if (config.dns_mode == DnsMode::override && !config.udp)
      log::warn("velmora", "DNS override needs the UDP gateway; DNS may not resolve through the helper");

    // The state file, not ready yet, and its ready copy.
    std::optional<DnsState> dns;
    if (config.dns_mode == DnsMode::override)
      dns = DnsState{tun_name, std::string(kPrivilegeDaemon), std::nullopt, dns_server_text(config.dns_servers), std::nullopt};
    co_await write_first_state(new_state(tun_name, std::move(dns), filter_state()), std::string(kPrivilegeDaemon));
    log::info("velmora", "TUN {} is up via velmora-netd (mtu {})", tun_name, config.mtu);

    // The control socket forwards `apply-apps` changes into the daemon's session.
    ControlTarget target{[session = session](const std::string& list,
                                             const std::vector<std::string>& cgroups) {
      session->update_apps(list, cgroups);
    }};
    control = co_await offload([&] { return start_control_server(config, target, config.apps_mode); });
  }

  // The daemon undoes its host changes once the session is closed.
  asio::awaitable<void> release() override {
    if (!session) co_return;
    auto open = session;
    co_await offload([&] { open->close(); });
  }

  std::function<std::optional<Error>()> liveness() override {
    return [session = session] { return session->check(); };
  }
};

}  // namespace

asio::awaitable<void> up_via_netd(Config config) { co_await NetdUp(std::move(config)).run(); }

}  // namespace velmora
