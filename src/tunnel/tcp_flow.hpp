// TCP flows: every connection that the user-space stack completes is classified, connected
// onwards (through the run's SOCKS5 endpoint, or from the host for a direct destination) and
// copied both ways until both sides are done.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "common/bounded_queue.hpp"
#include "netstack/stack.hpp"
#include "routes/plan.hpp"
#include "socks5/pool.hpp"

namespace velmora {

class DataPathWatch;

enum class Verdict { tunnel, direct };

// How long a flow through our own helper waits for the answer to its CONNECT: as long as this
// host's own TCP connect waits for a handshake (six SYN retries). The helper answers within
// its own connect bound while the transport carries; a longer wait is a transport that is alive
// but slow or frozen for a while, and an application that connected directly would wait too.
// An external proxy keeps the SOCKS5 client's bound.
inline constexpr std::chrono::seconds kOwnHelperConnectLimit{127};

// The longest matching prefix decides; a direct entry of equal length wins; an address that no
// entry contains goes through the tunnel when `plan.default_route` is set, else directly.
Verdict classify_destination(const RoutePlan& plan, const asio::ip::address& address);

// With a plan, an IPv6 destination is refused unless the plan's IPv6 mode is on.
bool ipv6_refused(const std::optional<RoutePlan>& plan, const asio::ip::address& address);

// Addresses that no flow of an isolate run may reach, tunnelled or direct: loopback (127.0.0.0/8,
// ::1), unspecified (0.0.0.0/8, ::), link-local, multicast, broadcast, the TUN device's own
// subnet, and IPv4-mapped IPv6 forms of these. A direct flow would otherwise reach the host's
// own loopback services from inside the namespace.
bool special_destination(const RoutePlan& plan, const asio::ip::address& address);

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

// A tunnelled flow takes a ready connection from `pool` (for `socks_addr`) when it has one and
// otherwise makes the whole SOCKS5 exchange itself (with the pool's credential; without a pool,
// with `credential`). Its bytes are then copied both ways with one
// 8 KiB buffer per direction; an end of stream on one side is passed on as a shutdown of the
// other side's writing half.
asio::awaitable<void> forward_tcp_flow(std::optional<RoutePlan> plan,
                                       asio::ip::tcp::endpoint destination,
                                       asio::ip::tcp::endpoint source,
                                       asio::ip::tcp::endpoint socks_addr,
                                       netstack::TcpStream stream,
                                       std::shared_ptr<Socks5Pool> pool = nullptr,
                                       bool pipelined = false,
                                       std::optional<Socks5Credential> credential = std::nullopt);

}  // namespace velmora
