// The run loop that every `up` flow shares: builds the user-space stack around a ready TUN
// device and a live transport, starts the forwarding tasks, marks the state file ready and then
// supervises the tunnel once a second until a signal arrives or the transport or the data path
// is lost. It ends by stopping new flows and killing and reaping the ssh children; the calling
// flow then removes its own host changes.
//
// The data path, top to bottom:
//
//   TUN reader ──► stack sink ─► [user-space stack] ─► its own writes to the TUN device
//      │ echo requests                 │ TCP listener        ▲ UDP socket
//      ▼                               ▼                     │
//   ICMP handler (local reply     TCP acceptor ─► one flow per connection ─► SOCKS5 / direct
//   or ping on the server)        UDP dispatcher ◄─► UDP gateway (helper session) / direct
//      └─► TUN queue ─► TUN writer       ▲ UDP reply queue ◄─ UDP reply pump
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>

#include "common/error.hpp"
#include "netstack/types.hpp"
#include "proc/child.hpp"
#include "routes/plan.hpp"
#include "ssh/session.hpp"
#include "state/state.hpp"
#include "tun/tun.hpp"
#include "udpgw/client.hpp"

namespace velmora {

struct Config;

// The client end of the UDP helper session and the ssh child that carries it.
struct UdpGateway {
  std::shared_ptr<UdpgwClient> client;
  std::shared_ptr<proc::Child> child;
};

// The state copy written once the forwarding tasks run.
struct MarkReady {
  State state;  // `ready` already true
  StateLocation location;
};

struct TunnelParts {
  TunDevice tun;
  std::optional<UdpGateway> udp;
  std::optional<SshSession> session;
  std::optional<MarkReady> mark_ready;
  std::optional<RoutePlan> plan;  // isolate runs only; none sends every flow into the tunnel
  asio::ip::tcp::endpoint socks_addr;
  // The flow's own liveness check, run with every tick (none as root).
  std::function<std::optional<Error>()> liveness;
  // The SSH server's addresses and port where the host keeps a bypass route to it (root and
  // daemon runs): the tunnel's own transport, which must never enter the tunnel.
  std::vector<asio::ip::tcp::endpoint> own_transport;
};

// Every address of `server` with its port; none without a server.
std::vector<asio::ip::tcp::endpoint> own_transport_endpoints(const ServerAddresses* server);

// The stack settings of a run.
netstack::Settings tunnel_stack_settings(const Config& config, bool with_plan);

// Returns after a signal (success) or throws the error that ended the run. `signals` holds the
// run's SIGINT, SIGTERM and SIGHUP listeners; they stay installed after the call.
asio::awaitable<void> run_tunnel(TunnelParts parts, Config config,
                                 asio::signal_set& signals);

// The signal set of a run: SIGINT, SIGTERM and SIGHUP. A listener that cannot be installed ends
// the process ("SIGTERM handler", "SIGHUP handler").
std::unique_ptr<asio::signal_set> install_shutdown_signals(const asio::any_io_executor& ex);

// "SIGINT", "SIGTERM" or "SIGHUP", whichever arrives first (an error of the wait counts as
// "SIGINT").
asio::awaitable<std::string> wait_shutdown_signal(asio::signal_set& signals);

// Non-blocking: "{name} exited: {status}" for the first of master, helper, forward and the UDP
// helper session that has ended; "wait {name}" around a failed check.
std::optional<Error> check_tunnel_children(SshSession* session, proc::Child* udp_helper);

}  // namespace velmora
