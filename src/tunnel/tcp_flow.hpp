// TCP flows: every connection that the user-space stack completes is classified, connected
// onwards (through the run's SOCKS5 endpoint, or from the host for a direct destination) and
// copied both ways until both sides are done.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/bounded_queue.hpp"
#include "netstack/stack.hpp"
#include "routes/plan.hpp"
#include "socks5/pool.hpp"

namespace velmora {

class DataPathWatch;

// How long a flow through our own helper waits for the answer to its CONNECT: as long as this
// host's own TCP connect waits for a handshake (six SYN retries). The helper answers within
// its own connect bound while the transport carries; a longer wait is a transport that is alive
// but slow or frozen for a while, and an application that connected directly would wait too.
// An external proxy keeps the SOCKS5 client's bound.
inline constexpr std::chrono::seconds kOwnHelperConnectLimit{127};

// Whether `packet`, as read from the TUN device, is a TCP segment for one of `own`: the SSH
// server's addresses and port, the tunnel's own transport. Such a packet reaches the device only
// when the route that keeps the server outside the tunnel is gone (the kernel deletes it with a
// link that goes down); it is dropped without an answer, so that ssh's connection waits for the
// route instead of being reset by the stack. Cheap: a few header bytes, nothing copied.
bool own_transport_packet(std::span<const uint8_t> packet,
                          std::span<const asio::ip::tcp::endpoint> own);

// Accepts connections until the token is cancelled or the listener ends; one detached flow task
// per connection. An end before cancellation is reported to `watch`. The acceptor keeps a pool
// of greeted connections to `socks_addr` for its flows while it runs.
// `pipelined`: `socks_addr` leads to our own helper, so a flow's bytes may follow its CONNECT
// request before the reply is back (see socks5_send_request). `credential`: the run's
// credential for our own helper; none for an external proxy (no authentication).
asio::awaitable<void> accept_tcp_flows(CancelToken token, netstack::TcpListener listener,
                                       std::optional<RoutePlan> plan,
                                       asio::ip::tcp::endpoint socks_addr,
                                       std::shared_ptr<DataPathWatch> watch,
                                       bool pipelined = false,
                                       std::optional<Socks5Credential> credential = std::nullopt);

// The copy of one flow once its onward connection `peer` stands: the stack's bytes to `peer`
// and back with one 8 KiB buffer per direction; an end of stream on one side is passed on as a
// shutdown of the other side's writing half. Ends when both directions have ended; when one
// fails, the other is stopped and the failure that came first is thrown (a reset of `peer`,
// never the stopped direction's "Operation aborted").
// The caller's frame owns both while the copy runs.
asio::awaitable<void> copy_tcp_flow(netstack::TcpStream& stream, asio::ip::tcp::socket& peer);

// One accepted connection. Its way is classify_destination's (no plan: the tunnel); a refused or
// special destination ends the flow at once. A tunnelled flow takes a ready connection from
// `pool` (for `socks_addr`) when it has one and otherwise makes the whole SOCKS5 exchange itself
// (with the pool's credential; without a pool, with `credential`); a direct flow connects from
// the host. Its bytes are then copied as copy_tcp_flow does.
asio::awaitable<void> forward_tcp_flow(std::optional<RoutePlan> plan,
                                       asio::ip::tcp::endpoint destination,
                                       asio::ip::tcp::endpoint source,
                                       asio::ip::tcp::endpoint socks_addr,
                                       netstack::TcpStream stream,
                                       std::shared_ptr<Socks5Pool> pool = nullptr,
                                       bool pipelined = false,
                                       std::optional<Socks5Credential> credential = std::nullopt);

}  // namespace velmora
