// The long-lived tasks that move packets between the TUN device, the user-space stack and the
// UDP gateway client. None of them is cancelled at shutdown: they end with the process. Each
// one that ends earlier, because its input ended or its output failed, tells supervision
// through the `DataPathWatch`, so a dead data path ends the run instead of leaving a tunnel
// that only looks alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/bounded_queue.hpp"
#include "icmp/handler.hpp"
#include "netstack/stack.hpp"
#include "proc/child.hpp"
#include "routes/plan.hpp"
#include "tun/tun.hpp"
#include "tunnel/queues.hpp"
#include "udpgw/client.hpp"

namespace velmora {

class DataPathWatch;

// Every packet the host sends into the TUN device: echo requests to the ICMP handler (when the
// run has one), everything else into the stack. Segments of the tunnel's own transport
// (`own_transport`, see own_transport_packet) are dropped unanswered.
asio::awaitable<void> read_tun_packets(std::optional<icmp::IcmpHandler> handler,
                                       std::optional<RoutePlan> plan, TunPacketStream tun,
                                       netstack::PacketSink stack,
                                       std::shared_ptr<PacketQueue> tun_queue,
                                       std::shared_ptr<DataPathWatch> watch,
                                       std::vector<asio::ip::tcp::endpoint> own_transport = {});

// Drains the TUN queue into the device (the stack writes its own packets: see
// attach_stack_output).
asio::awaitable<void> write_tun_packets(TunPacketSink tun, std::shared_ptr<PacketQueue> tun_queue,
                                        std::shared_ptr<DataPathWatch> watch);

// Lets the stack write its packets to the TUN device itself, from a task on `writer` (a lone
// packet at once), so that neither the TUN reader nor a flow waits while the kernel takes them
// in. A failed write that concerns one packet drops it; any other ends the output and is
// reported.
void attach_stack_output(netstack::PacketStream& stack, TunPacketSink& tun,
                         std::shared_ptr<DataPathWatch> watch, asio::any_io_executor writer);

// Replies of the UDP gateway onto the UDP reply queue. When the gateway's reader ends, the UDP
// helper session is killed.
asio::awaitable<void> write_udp_replies(std::shared_ptr<UdpgwClient> client,
                                        std::shared_ptr<proc::Child> udp_helper,
                                        std::shared_ptr<ReplyQueue> replies,
                                        std::shared_ptr<DataPathWatch> watch);

// Gives memory back to the system once a burst of connections is over: every few seconds, when
// many connections came and went since the last time and their number no longer grows, the
// stack's pools are freed (Monitor::trim) and the allocator returns its free pages
// (malloc_trim). Without it the process keeps the peak of a burst for good. Runs on the
// runtime's workers, never on the packet thread; ends with the token.
asio::awaitable<void> return_idle_memory(CancelToken token, netstack::Monitor monitor);

// Whether a failed write of one packet to the TUN device concerns only that packet (it is
// dropped and the writer goes on).
bool tun_write_error_is_per_packet(const asio::error_code& ec);

}  // namespace velmora
