#include "tunnel/udp_flow.hpp"

#include <chrono>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "routes/classify.hpp"
#include "tunnel/watch.hpp"

namespace velmora {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
// Completion errors come back as values instead of exceptions, which the send and the timed
// receive below depend on.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr auto kDirectIdle = std::chrono::seconds(60);
// No UDP payload exceeds 65535 bytes, so a direct reply is never cut short by this buffer.
constexpr size_t kDirectBuffer = 65535;

// The text of the gateway client's error for a gateway that cannot carry anything any more; its
// other send errors concern the one datagram.
bool gateway_gone(const Error& e) { return e.message() == "UDP gateway is gone"; }

// Datagrams from applications, one after another.
asio::awaitable<void> forward_datagrams(UdpDispatcher& d) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  for (;;) {
    auto datagram = co_await d.socket.receive();
    if (!datagram) {
      d.watch->report("UDP dispatcher: the stack's UDP socket has ended");
      co_return;
    }
    const auto& src = datagram->source;
    const auto& dst = datagram->destination;
    log::debug("velmora", "UDP {} -> {} ({} bytes)", to_text(src), to_text(dst),
               datagram->payload.size());
    switch (route_udp_datagram(d.plan, d.gateway != nullptr, dst)) {
      case UdpRoute::ipv6_refused:
        log::debug("velmora", "UDP {} -> {}: direct IPv6 disabled", to_text(src), to_text(dst));
        break;
      case UdpRoute::special:
        log::debug("velmora", "UDP {} -> {}: special destination dropped", to_text(src),
                   to_text(dst));
        break;
      case UdpRoute::no_gateway:
        log::debug("velmora", "UDP {} -> {}: VPN UDP is disabled", to_text(src), to_text(dst));
        break;
      case UdpRoute::tunnel:
        // This route is chosen only when a gateway exists, so the pointer needs no check here. An
        // error about a single datagram costs just that datagram; a gateway that is gone ends the
        // loop.
        try {
          co_await d.gateway->send(src, dst, datagram->payload);
        } catch (const Error& e) {
          if (gateway_gone(e)) {
            log::warn("velmora", "UDP gateway send: {:#}", e);
            d.watch->report(fmt::format("UDP gateway send: {:#}", e));
            co_return;
          }
          log::debug("velmora", "UDP {} -> {}: {:#}; datagram dropped", to_text(src),
                     to_text(dst), e);
        }
        break;
      case UdpRoute::direct:
        // A failed bind, connect or send affects one flow, so it is logged and the loop goes on
        // serving the others. This route needs a plan, and with a plan the table is present.
        try {
          co_await bind_direct_udp_socket(datagram->payload, src, dst, d.direct, d.replies);
        } catch (...) {
          log::warn("velmora", "UDP direct {} -> {}: {:#}", to_text(src), to_text(dst),
                    current_error());
        }
        break;
    }
  }
}

// Replies back into the stack, with the remote address as the source.
asio::awaitable<void> write_replies(UdpDispatcher& d) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  OversizeNotes oversize;
  for (;;) {
    auto reply = co_await d.replies->receive();
    if (!reply) co_return;  // never while the dispatcher holds its queue
    log::debug("velmora", "UDP reply {} -> {} ({} bytes)", to_text(reply->remote),
               to_text(reply->local), reply->payload.size());
    auto result = d.socket.send(reply->payload, reply->remote, reply->local);
    if (result == netstack::UdpSend::sent) continue;
    if (result == netstack::UdpSend::stack_gone) {
      d.watch->report("UDP dispatcher: the user-space stack has stopped");
      co_return;
    }
    if (result == netstack::UdpSend::too_large && oversize.first(reply->remote, reply->local)) {
      log::info("velmora",
                "UDP reply {} -> {}: a datagram of {} bytes is larger than the tunnel's MTU and "
                "is lost (no IP fragments); later ones of this flow are dropped as well",
                to_text(reply->remote), to_text(reply->local), reply->payload.size());
      continue;
    }
    log::debug("velmora", "UDP reply {} -> {}: {}; datagram dropped", to_text(reply->remote),
               to_text(reply->local), netstack::udp_send_name(result));
  }
}

}  // namespace

bool OversizeNotes::first(const udp::endpoint& source, const udp::endpoint& destination) {
  constexpr size_t kMaxFlows = 4096;
  if (told_.size() >= kMaxFlows) told_.clear();
  return told_.emplace(source, destination).second;
}

std::optional<DirectUdpTable::Key> udp_first_fragment(std::span<const uint8_t> p) {
  auto port = [&](size_t at) { return static_cast<uint16_t>((p[at] << 8) | p[at + 1]); };
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    const size_t header = size_t{p[0] & 0x0fu} * 4;
    const bool more = (p[6] & 0x20) != 0;
    const bool at_start = ((p[6] & 0x1f) | p[7]) == 0;
    if (p[9] != 17 || !more || !at_start || header < 20 || p.size() < header + 4)
      return std::nullopt;
    asio::ip::address_v4::bytes_type s, d;
    std::copy_n(p.begin() + 12, 4, s.begin());
    std::copy_n(p.begin() + 16, 4, d.begin());
    return DirectUdpTable::Key{{asio::ip::address_v4(s), port(header)},
                               {asio::ip::address_v4(d), port(header + 2)}};
  }
  // IPv6: a fragment header right after the fixed one, offset 0, UDP inside.
  if (p.size() >= 52 && (p[0] >> 4) == 6 && p[6] == 44) {
    const bool at_start = ((p[42] << 8 | p[43]) & 0xfff8) == 0;
    if (p[40] != 17 || !at_start) return std::nullopt;
    asio::ip::address_v6::bytes_type s, d;
    std::copy_n(p.begin() + 8, 16, s.begin());
    std::copy_n(p.begin() + 24, 16, d.begin());
    return DirectUdpTable::Key{{asio::ip::address_v6(s), port(48)},
                               {asio::ip::address_v6(d), port(50)}};
  }
  return std::nullopt;
}

DirectUdpTable::Socket DirectUdpTable::find(const Key& key) {
  // The shared pointer is copied under the lock, so the caller's socket stays alive even if the
  // entry is erased right afterwards.
  std::lock_guard lock(mutex_);
  auto it = sockets_.find(key);
  return it == sockets_.end() ? nullptr : it->second;
}

void DirectUdpTable::insert(const Key& key, Socket socket) {
  // Declared before the lock so that it is destroyed after the unlock: if this was the last
  // reference, the socket closes without holding the mutex. The same order matters in erase().
  Socket old;
  std::lock_guard lock(mutex_);
  auto& slot = sockets_[key];
  old = std::exchange(slot, std::move(socket));
}

void DirectUdpTable::erase(const Key& key) {
  Socket old;
  std::lock_guard lock(mutex_);
  auto it = sockets_.find(key);
  // An absent key is not an error, since a failed send and the ending reply task may both erase
  // the same flow.
  if (it == sockets_.end()) return;
  old = std::move(it->second);
  sockets_.erase(it);
}

size_t DirectUdpTable::size() {
  std::lock_guard lock(mutex_);
  return sockets_.size();
}

UdpRoute route_udp_datagram(const std::optional<RoutePlan>& plan, bool have_gateway,
                            const udp::endpoint& destination) {
  switch (classify_destination(plan, IpAddr::from_asio(destination.address()))) {
    case Verdict::ipv6_refused: return UdpRoute::ipv6_refused;
    case Verdict::special: return UdpRoute::special;
    case Verdict::direct: return UdpRoute::direct;
    case Verdict::tunnel: break;
  }
  return have_gateway ? UdpRoute::tunnel : UdpRoute::no_gateway;
}

// Runs one of the dispatcher's loops; its failure ends the dispatcher like its end does (`||`
// waits for the first branch that succeeds, so nothing may throw there).
asio::awaitable<void> guarded(asio::awaitable<void> loop, UdpDispatcher& d) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  // Swallowing the exception makes a failed loop look finished, which lets `||` complete and
  // cancel the other branches.
  try {
    co_await std::move(loop);
  } catch (...) {
    d.watch->report(fmt::format("UDP dispatcher: {:#}", current_error()));
  }
}

asio::awaitable<void> dispatch_udp(UdpDispatcher d) {
  // Both loops hold references to `d`, which lives in this coroutine's frame. That is sound
  // because `||` resumes only after the cancelled branches have finished too.
  auto done = co_await (d.token.wait() || guarded(forward_datagrams(d), d) ||
                        guarded(write_replies(d), d));
  (void)done;
}

asio::awaitable<void> bind_direct_udp_socket(std::span<const uint8_t> payload,
                                             udp::endpoint source, udp::endpoint destination,
                                             std::shared_ptr<DirectUdpTable> table,
                                             std::shared_ptr<ReplyQueue> replies) {
  DirectUdpTable::Key key{source, destination};
  DirectUdpTable::Socket socket = table->find(key);
  if (!socket) {
    auto ex = co_await asio::this_coro::executor;
    auto fresh = std::make_shared<udp::socket>(ex);
    asio::error_code ec;
    const udp protocol = destination.address().is_v6() ? udp::v6() : udp::v4();
    fresh->open(protocol, ec);
    // Port 0 lets the system choose a free local port, so each flow has its own.
    if (!ec) fresh->bind(udp::endpoint(protocol, 0), ec);
    if (ec)
      throw Error(fmt::format("bind direct UDP socket for {}", to_text(destination)),
                  Error::os(ec.value()));
    // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel delivers only
    // datagrams from that destination and the send below needs no address.
    fresh->connect(destination, ec);
    if (ec)
      throw Error(fmt::format("connect direct UDP socket to {}", to_text(destination)),
                  Error::os(ec.value()));
    // The task shares ownership of the socket, so its pending receive stays valid if the table
    // drops the entry.
    asio::co_spawn(ex, forward_direct_udp_replies(source, destination, fresh, replies, table),
                   asio::detached);
    table->insert(key, fresh);
    socket = std::move(fresh);
  }
  // The payload is only a view; the caller must keep its bytes alive until this await completes.
  auto [ec, n] = co_await socket->async_send(asio::buffer(payload.data(), payload.size()), as_tuple);
  if (ec) {
    // Dropping the entry makes the flow's next datagram open a fresh socket instead of reusing the
    // failed one.
    table->erase(key);
    throw Error(fmt::format("send direct UDP to {}", to_text(destination)), Error::os(ec.value()));
  }
}

asio::awaitable<void> forward_direct_udp_replies(udp::endpoint source, udp::endpoint destination,
                                                 DirectUdpTable::Socket socket,
                                                 std::shared_ptr<ReplyQueue> replies,
                                                 std::shared_ptr<DirectUdpTable> table) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<uint8_t> buf(kDirectBuffer);
  asio::steady_timer timer(ex);
  for (;;) {
    // Restarted for each receive, so only replies extend the wait; outgoing datagrams do not. With
    // replies at 0 s and 50 s, the task ends at 110 s.
    timer.expires_after(kDirectIdle);
    // A failed receive counts as a finished branch because errors are values here; if it threw,
    // `||` would keep waiting for the timer.
    auto got = co_await (socket->async_receive(asio::buffer(buf), as_tuple) ||
                         timer.async_wait(as_tuple));
    if (got.index() == 1) break;  // idle
    auto [ec, n] = std::get<0>(got);
    if (ec) {
      log::debug("velmora", "direct UDP {}: {}", to_text(destination), ec.message());
      break;
    }
    // Only the `n` received bytes are copied, since the next receive overwrites the buffer. The
    // application's endpoint goes first, then the remote one.
    UdpgwReply reply{source, destination, std::vector<uint8_t>(buf.begin(), buf.begin() + n)};
    if (!co_await replies->send(std::move(reply))) break;
  }
  table->erase({source, destination});
}

}  // namespace velmora
