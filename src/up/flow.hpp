// The run skeleton of the three `up` flows (up_root, up_netd, up_isolate). Every flow runs the
// same way:
//
//   signals installed ─► set-up raced against a signal ─► hand-over to the run loop ─► teardown
//
// The shutdown signals (SIGINT, SIGTERM, SIGHUP) are installed before anything changes and kept
// to the end, so that no signal takes the process down before the run's changes are undone. A
// signal during set-up fails the run ("interrupted by SIGTERM"). The set-up starts with the
// run's lock, so that another live tunnel of the instance refuses the run before anything
// changes. Whatever exists when the run
// ends is torn down in one order: the control socket, the flow's own release (the host session,
// the daemon's session, the namespace holder), the state file, the TUN device, the UDP helper,
// ssh.
//
// A flow supplies its set-up and its release, and what it adds to the run loop's parts; the
// steps that every set-up takes (the transport and the server's facts, the UDP gateway, the
// first state record) are here once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "config/config.hpp"
#include "control/server.hpp"
#include "instance/running_tunnels.hpp"
#include "routes/plan.hpp"
#include "ssh/transport.hpp"
#include "state/state.hpp"
#include "tun/tun.hpp"
#include "tunnel/run_tunnel.hpp"

namespace velmora {

class UpFlow {
 public:
  explicit UpFlow(Config c) : config(std::move(c)) {}
  virtual ~UpFlow() = default;
  UpFlow(const UpFlow&) = delete;
  UpFlow& operator=(const UpFlow&) = delete;

  // Returns after the tunnel ended on a signal; throws the error that ended the set-up or the
  // tunnel, after the teardown.
  asio::awaitable<void> run();

 protected:
  // Makes the flow's changes and starts its parts, once the run holds `lock`; what it made stays
  // in its members for the teardown, also when it throws. It ends with the device in `tun` and the ready copy of the
  // state in `mark_ready`.
  virtual asio::awaitable<void> set_up() = 0;
  // Ends what the flow holds of its own; never fails.
  virtual asio::awaitable<void> release() = 0;
  // The flow's part of the hand-over: the route plan that classifies flows (isolate runs only),
  // its own liveness check and the tunnel's own transport, which must never enter the tunnel.
  virtual std::optional<RoutePlan> take_plan() { return std::nullopt; }
  virtual std::function<std::optional<Error>()> liveness() { return {}; }
  virtual std::vector<asio::ip::tcp::endpoint> own_transport() const {
    return own_transport_endpoints(server());
  }

  // The transport, the server's DNS servers (into `config`) and its IPv6 answer.
  asio::awaitable<Ipv6Mode> connect_server();
  // The UDP helper session and its gateway client, when the run asks for UDP.
  asio::awaitable<void> start_udp_gateway();
  // The state's record of the run's application filter; none with apps mode off.
  std::optional<FilterState> filter_state() const;
  // Writes `state`, not ready yet, as this flow's (`privilege`) with the run's mode and profile,
  // and keeps its ready copy for the run loop.
  asio::awaitable<void> write_first_state(State state, std::string privilege);

  SshSession* ssh() { return transport && transport->session ? &*transport->session : nullptr; }
  const ServerAddresses* server() const {
    return transport && transport->server ? &*transport->server : nullptr;
  }

  Config config;  // the run's settings; set-up adds the server's DNS servers
  // Held from before the first change until after the last undo: while it is held, this run
  // counts as alive for `status`, `down`, `run` and every other `up` of the instance.
  RunLock lock;
  std::optional<Transport> transport;
  std::optional<UdpGateway> udp;
  std::optional<TunDevice> tun;
  bool state_written = false;
  std::optional<MarkReady> mark_ready;
  std::unique_ptr<ControlServer> control;

 private:
  asio::awaitable<std::optional<Error>> try_set_up();
  asio::awaitable<void> tear_down();
};

}  // namespace velmora
