#include "tunnel/pumps.hpp"

#include <malloc.h>

#include <cerrno>
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/asio_error.hpp"
#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "icmp/echo.hpp"
#include "routes/classify.hpp"
#include "tunnel/tcp_flow.hpp"
#include "tunnel/udp_flow.hpp"
#include "tunnel/watch.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

// Cheap pre-check on the protocol byte so that ordinary traffic skips the echo parser.
bool may_be_echo(std::span<const uint8_t> p) {
  // The high half of the first byte is the IP version, so 0x45 gives 4. Protocol 1 is ICMP and 58
  // is ICMPv6; 48 bytes are the fixed IPv6 header of 40 plus 8 for the echo header. An IPv6 packet
  // whose ICMPv6 part follows extension headers gives false and goes to the stack.
  if (p.size() >= 20 && (p[0] >> 4) == 4) return p[9] == 1;
  if (p.size() >= 48 && (p[0] >> 4) == 6) return p[6] == 58;
  return false;
}

}  // namespace

asio::awaitable<void> return_idle_memory(CancelToken token, netstack::Monitor monitor) {
  constexpr auto kEvery = std::chrono::seconds(5);
  constexpr uint64_t kChurn = 256;  // connections accepted since the last time
  asio::steady_timer timer(co_await asio::this_coro::executor);
  uint64_t accepted_at_trim = 0, last_records = 0;
  for (;;) {
    timer.expires_after(kEvery);
    auto woke = co_await (token.wait() || timer.async_wait(use_nothrow_awaitable));
    if (woke.index() == 0) co_return;
    auto c = monitor.counters();
    uint64_t records = 0;
    for (auto n : c.connections) records += n;
    records -= c.time_wait_entries;  // compact entries, not records
    const bool settled = records <= last_records;
    last_records = records;
    const uint64_t came = c.connections_accepted - accepted_at_trim;
    if (came < kChurn || !settled) continue;
    accepted_at_trim = c.connections_accepted;
    monitor.trim();
    ::malloc_trim(0);
    log::debug("velmora", "memory given back after {} new connections; {} open", came, records);
  }
}

bool tun_write_error_is_per_packet(const asio::error_code& ec) {
  // The numbers below are errno values and mean something else in another category, such as the
  // one holding asio's eof. The sink's message_size for a short write is a system error equal to
  // EMSGSIZE, so it counts as per-packet.
  if (ec.category() != asio::system_category() && ec.category() != std::generic_category())
    return false;
  switch (ec.value()) {
    case EINVAL:
    case EMSGSIZE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

asio::awaitable<void> read_tun_packets(std::optional<icmp::IcmpHandler> handler,
                                       std::optional<RoutePlan> plan, TunPacketStream tun,
                                       netstack::PacketSink stack,
                                       std::shared_ptr<PacketQueue> tun_queue,
                                       std::shared_ptr<DataPathWatch> watch,
                                       std::vector<asio::ip::tcp::endpoint> own_transport) {
  // Said at most once a minute while ssh's segments keep arriving here.
  std::optional<std::chrono::steady_clock::time_point> own_said;
  OversizeNotes oversize;
  // The packets waiting in the device are read in one go and handed to the stack as one batch,
  // on this thread: the stack answers them (ACKs, the data they let out) before the next batch.
  std::vector<Packet> held(kTunInputBatch);
  std::vector<std::span<const uint8_t>> batch;
  batch.reserve(kTunInputBatch);
  for (;;) {
    batch.clear();
    asio::error_code end;
    bool drained = false;
    while (batch.size() < kTunInputBatch) {
      // A read that can be served now costs no trip through the runtime.
      auto [packet, ec] = tun.try_read_packet();
      if (ec == asio::error::would_block) {
        drained = true;
        break;
      }
      if (ec) {
        end = ec;
        break;
      }
      if (own_transport_packet(packet, own_transport)) {
        const auto now = std::chrono::steady_clock::now();
        if (!own_said || now - *own_said > std::chrono::minutes(1)) {
          log::info("velmora",
                    "the SSH connection's own packets reach the TUN device (its bypass route is "
                    "gone); dropping them until the route is back");
          own_said = now;
        }
        continue;
      }
      if (auto flow = udp_first_fragment(packet)) {
        // The stack drops it (and the later fragments) and counts it.
        if (oversize.first(flow->first, flow->second)) {
          log::info("velmora",
                    "UDP {} -> {}: a datagram larger than the tunnel's MTU is lost (no IP "
                    "fragments); later ones of this flow are dropped as well",
                    to_text(flow->first), to_text(flow->second));
        } else {
          log::debug("velmora", "UDP {} -> {}: fragmented datagram dropped",
                     to_text(flow->first), to_text(flow->second));
        }
      }
      if (handler && may_be_echo(packet)) {
        if (auto request = icmp::parse_icmp_echo_request(packet)) {
          const IpAddr destination = request->destination_address();
          if (classify_destination(plan, destination) != Verdict::tunnel) {
            log::trace("velmora", "ICMP {}: direct route, not proxied", destination);
            continue;
          }
          icmp::handle_icmp_packet(*handler, packet, tun_queue);
          continue;
        }
      }
      Packet& copy = held[batch.size()];
      copy.assign(packet.begin(), packet.end());
      batch.emplace_back(copy);
    }

    if (!batch.empty()) {
      try {
        stack.deliver(batch);
      } catch (...) {
        watch->report(fmt::format("user-space stack: {:#}", current_error()));
        co_return;
      }
    }
    if (!end && drained) {
      if (auto wait_ec = co_await tun.wait_readable()) end = wait_ec;
    }
    if (end) {
      watch->report(end == asio::error::eof ? std::string("TUN device closed")
                                            : fmt::format("read TUN device: {}", end.message()));
      co_return;
    }
  }
}

asio::awaitable<void> write_tun_packets(TunPacketSink tun, std::shared_ptr<PacketQueue> tun_queue,
                                        std::shared_ptr<DataPathWatch> watch) {
  for (;;) {
    std::optional<Packet> packet;
    Packet ready;
    // Takes a packet that is already queued without suspending, and awaits only when there is
    // none.
    if (tun_queue->try_receive(ready))
      packet = std::move(ready);
    else
      packet = co_await tun_queue->receive();
    // An empty result means the queue has ended; the task finishes without reporting a loss.
    if (!packet) co_return;
    asio::error_code ec = tun.try_write_packet(*packet);
    // Readiness does not guarantee that the write succeeds, so both steps repeat. A failed wait
    // leaves the loop with its own error and is judged like a failed write.
    while (ec == asio::error::would_block) {
      ec = co_await tun.wait_writable();
      if (!ec) ec = tun.try_write_packet(*packet);
    }
    if (!ec) continue;
    if (tun_write_error_is_per_packet(ec)) {
      log::trace("velmora", "TUN write of {} bytes: {}; packet dropped", packet->size(),
                 ec.message());
      continue;
    }
    // The queue is closed before the report because this task, which drains it, is about to end.
    tun_queue->close();
    watch->report(fmt::format("write TUN device: {}", ec.message()));
    co_return;
  }
}

// The callback owns a reference to the watch and answers whether output goes on: true drops the
// packet, false ends the writing.
void attach_stack_output(netstack::PacketStream& stack, TunPacketSink& tun,
                         std::shared_ptr<DataPathWatch> watch, asio::any_io_executor writer) {
  auto on_error = [watch = std::move(watch)](int err) {
    asio::error_code ec(err, asio::system_category());
    // EAGAIN also costs the packet here, whereas write_tun_packets waits and tries again.
    if (err == EAGAIN || tun_write_error_is_per_packet(ec)) {
      log::trace("velmora", "TUN write: {}; packet dropped", ec.message());
      return true;
    }
    watch->report(fmt::format("write TUN device: {}", ec.message()));
    return false;
  };
  // Only the descriptor number is handed over; the sink keeps ownership.
  stack.write_directly(tun.native_handle(), std::move(on_error), std::move(writer));
}

// Either end of the loop, the gateway's or the dispatcher's, is reported first and then leads to
// the kill below. udp_helper may be null, in which case there is no process to end.
asio::awaitable<void> write_udp_replies(std::shared_ptr<UdpgwClient> client,
                                        std::shared_ptr<proc::Child> udp_helper,
                                        std::shared_ptr<ReplyQueue> replies,
                                        std::shared_ptr<DataPathWatch> watch) {
  for (;;) {
    auto reply = co_await client->receive();
    if (!reply) {
      watch->report("UDP gateway: the helper's output has ended");
      break;
    }
    if (!co_await replies->send(std::move(*reply))) {
      watch->report("UDP dispatcher has ended");
      break;
    }
  }
  // The UDP helper session lives only as long as its replies are carried.
  if (udp_helper) udp_helper->kill();
}

}  // namespace velmora
