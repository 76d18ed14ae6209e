// UDP flows: the dispatcher is the only user of the stack's UDP socket. Datagrams from
// applications go on through the UDP gateway (the tunnel) or through a host socket of their own
// flow (direct); replies from either come back through the UDP reply queue and are written into
// the stack with the addresses swapped back.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/bounded_queue.hpp"
#include "netstack/stack.hpp"
#include "routes/plan.hpp"
#include "tunnel/queues.hpp"
#include "udpgw/client.hpp"

namespace velmora {

class DataPathWatch;

// The direct UDP sockets of a run, by (application's address, destination).
class DirectUdpTable {
 public:
  using Key = std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>;
  using Socket = std::shared_ptr<asio::ip::udp::socket>;

  Socket find(const Key& key);
  void insert(const Key& key, Socket socket);  // replaces an entry that appeared meanwhile
  void erase(const Key& key);
  size_t size();

 private:
  std::mutex mutex_;
  std::map<Key, Socket> sockets_;
};

// The flows told, once each at INFO, that a datagram of theirs was larger than the tunnel's MTU
// and lost (the stack carries no IP fragments); later ones are said at DEBUG.
class OversizeNotes {
 public:
  // Whether (source, destination) is new here and gets the INFO line.
  bool first(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination);

 private:
  std::set<DirectUdpTable::Key> told_;  // bounded: starts over when full
};

// The two ends of a UDP datagram of which `packet` (read from the TUN device) is the first
// fragment: the host split a datagram larger than the MTU. None for any other packet.
std::optional<DirectUdpTable::Key> udp_first_fragment(std::span<const uint8_t> packet);

// Where one datagram goes.
enum class UdpRoute { tunnel, direct, no_gateway, ipv6_refused, special };
UdpRoute route_udp_datagram(const std::optional<RoutePlan>& plan, bool have_gateway,
                            const asio::ip::udp::endpoint& destination);

struct UdpDispatcher {
  netstack::UdpSocket socket;
  CancelToken token;
  std::shared_ptr<ReplyQueue> replies;  // the dispatcher keeps one sender of its own
  std::optional<RoutePlan> plan;
  std::shared_ptr<DirectUdpTable> direct;  // present exactly when a plan is
  std::shared_ptr<UdpgwClient> gateway;    // absent without a gateway client
  std::shared_ptr<DataPathWatch> watch;
};

// Runs until the token is cancelled, the stack's UDP side ends, a gateway send fails for good or
// a reply cannot be written into the stack. An end before cancellation is reported.
asio::awaitable<void> dispatch_udp(UdpDispatcher d);

// Sends one datagram from a host socket of the flow (bound to the unspecified address of the
// destination's family, connected to the destination), creating the socket and its reply task
// with the flow's first datagram.
asio::awaitable<void> bind_direct_udp_socket(std::span<const uint8_t> payload,
                                             asio::ip::udp::endpoint source,
                                             asio::ip::udp::endpoint destination,
                                             std::shared_ptr<DirectUdpTable> table,
                                             std::shared_ptr<ReplyQueue> replies);

// The reply task of one direct socket: replies into the queue until 60 seconds pass without
// one, a receive fails or the queue closes; then the flow's entry leaves the table.
asio::awaitable<void> forward_direct_udp_replies(asio::ip::udp::endpoint source,
                                                 asio::ip::udp::endpoint destination,
                                                 DirectUdpTable::Socket socket,
                                                 std::shared_ptr<ReplyQueue> replies,
                                                 std::shared_ptr<DirectUdpTable> table);

}  // namespace velmora
