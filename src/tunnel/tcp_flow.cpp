#include "tunnel/tcp_flow.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/bulk_stream.hpp"
#include "common/cloexec.hpp"
#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "common/socket_io.hpp"
#include "common/log.hpp"
#include "common/run_both.hpp"
#include "routes/classify.hpp"
#include "tunnel/watch.hpp"
#include "socks5/client.hpp"

namespace velmora {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr size_t kCopyBuffer = 8192;
// A bulk stream's buffer: one system call per 64 KiB instead of per 8 KiB.
constexpr size_t kBulkCopyBuffer = 65536;
constexpr auto kDirectConnectLimit = std::chrono::seconds(15);

asio::awaitable<tcp::socket> connect_direct(tcp::endpoint destination) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, kDirectConnectLimit);
  auto done = co_await (connect_cloexec(socket, destination) || timer.async_wait(as_tuple));
  if (done.index() == 1) throw Error("direct TCP connect timed out", ErrorKind::timed_out);
  auto ec = std::get<0>(done);
  if (ec) throw Error("direct TCP connect", Error::os(ec.value()));
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

// Socket reads and writes are tried at once and waited for only when the socket is not ready:
// a ready operation then costs no trip through the runtime.
asio::awaitable<void> write_all(tcp::socket& peer, const uint8_t* data, size_t size) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  if (auto ec = co_await write_now(peer, {data, size})) throw asio::system_error(ec);
}

// One socket ioctl per flow, not one per step that wants the socket non-blocking.
void make_non_blocking(tcp::socket& peer) {
  if (!peer.non_blocking()) peer.non_blocking(true);
}

// The flow's bytes from the stack to the peer, through the flow's one upload buffer `buf`.
// `pending`: bytes at the front of `buf` already read from the stream, sent first; `fin_seen`:
// the stream's end was read behind them.
asio::awaitable<void> stack_to_peer(netstack::TcpStream& stream, tcp::socket& peer,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                    std::vector<uint8_t> buf, size_t pending, bool fin_seen) {
  if (pending > 0) co_await write_all(peer, buf.data(), pending);
  BulkStream bulk;
  if (bulk.carried(pending)) buf.resize(kBulkCopyBuffer);
  for (;;) {
    size_t n = fin_seen ? 0 : co_await stream.read(asio::buffer(buf));
    if (n == 0) {
      asio::error_code ignored;
      peer.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    co_await write_all(peer, buf.data(), n);
    if (bulk.carried(n)) buf.resize(kBulkCopyBuffer);
  }
}

asio::awaitable<void> peer_to_stack(tcp::socket& peer, netstack::TcpStream& stream) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  std::vector<uint8_t> buf(kCopyBuffer);
  BulkStream bulk;
  for (;;) {
    asio::error_code ec;
    size_t n = peer.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      co_await peer.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      continue;
    }
    if (n > 0) {
      co_await stream.write(asio::buffer(buf.data(), n));
      if (bulk.carried(n)) buf.resize(kBulkCopyBuffer);
    }
    if (ec == asio::error::eof) {
      stream.shutdown_write();
      co_return;
    }
    if (ec) throw asio::system_error(ec);
  }
}

// Both directions of one flow: the stack's bytes to `peer` through the flow's upload buffer
// `up` (with `pending` and `fin_seen` as stack_to_peer takes them), and `download`, which carries
// the peer's bytes to the stack. The failure that came first in time is thrown.
asio::awaitable<void> copy_both_ways(netstack::TcpStream& stream, tcp::socket& peer,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                     std::vector<uint8_t> up, size_t pending, bool fin_seen,
                                     asio::awaitable<void> download) {
  make_non_blocking(peer);
  co_await run_both(stack_to_peer(stream, peer, std::move(up), pending, fin_seen),
                    std::move(download));
}

// The next connection; nothing once the listener has ended or failed. Never throws: `||` waits
// for the first branch that succeeds.
asio::awaitable<std::optional<netstack::Accepted>> next_connection(netstack::TcpListener& listener) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  try {
    co_return co_await listener.accept();
  } catch (...) {
    log::debug("velmora", "TCP listener: {:#}", current_error());
    co_return std::nullopt;
  }
}

}  // namespace

bool own_transport_packet(std::span<const uint8_t> p, std::span<const asio::ip::tcp::endpoint> own) {
  if (own.empty() || p.empty()) return false;
  asio::ip::address destination;
  size_t tcp_at = 0;
  if ((p[0] >> 4) == 4) {
    const size_t header = size_t{p[0] & 0x0fu} * 4;
    // TCP, and a first fragment (only that one holds the ports).
    if (header < 20 || p.size() < header + 4 || p[9] != 6 || (((p[6] & 0x1fu) << 8) | p[7]) != 0)
      return false;
    asio::ip::address_v4::bytes_type b;
    std::copy_n(p.begin() + 16, 4, b.begin());
    destination = asio::ip::address_v4(b);
    tcp_at = header;
  } else if ((p[0] >> 4) == 6) {
    // ssh's segments carry no extension headers.
    if (p.size() < 44 || p[6] != 6) return false;
    asio::ip::address_v6::bytes_type b;
    std::copy_n(p.begin() + 24, 16, b.begin());
    destination = asio::ip::address_v6(b);
    tcp_at = 40;
  } else {
    return false;
  }
  const auto port = static_cast<uint16_t>((p[tcp_at + 2] << 8) | p[tcp_at + 3]);
  return std::any_of(own.begin(), own.end(), [&](const asio::ip::tcp::endpoint& e) {
    return e.port() == port && e.address() == destination;
  });
}

// The proxy's reply to a request sent ahead, then the peer's bytes to the stack. A refusal is
// kept in `refused` (and thrown), so the flow reports it as a failed connect.
asio::awaitable<void> reply_then_peer_to_stack(tcp::socket& peer, netstack::TcpStream& stream,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                               tcp::endpoint proxy, tcp::endpoint target,
                                               std::chrono::steady_clock::duration limit,
                                               std::optional<Error>& refused) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  try {
    auto reply = socks5_reply(peer, proxy, target, limit);
    co_await std::move(reply);
  } catch (...) {
    refused = current_error();
    throw;
  }
  co_await peer_to_stack(peer, stream);
}

asio::awaitable<void> forward_tcp_flow(std::optional<RoutePlan> plan, tcp::endpoint destination,
                                       tcp::endpoint source, tcp::endpoint socks_addr,
                                       netstack::TcpStream stream,
                                       std::shared_ptr<Socks5Pool> pool, bool pipelined,
                                       std::optional<Socks5Credential> credential) {
  const Verdict verdict = classify_destination(plan, IpAddr::from_asio(destination.address()));
  if (verdict == Verdict::ipv6_refused) {
    log::debug("velmora", "TCP {} -> {}: direct IPv6 disabled", to_text(source),
               to_text(destination));
    co_return;
  }
  if (verdict == Verdict::special) {
    log::debug("velmora", "TCP {} -> {}: special destination dropped", to_text(source),
               to_text(destination));
    co_return;
  }

  const std::chrono::steady_clock::duration limit =
      pipelined ? std::chrono::steady_clock::duration(kOwnHelperConnectLimit)
                : std::chrono::steady_clock::duration(kSocks5ConnectLimit);
  std::optional<tcp::socket> peer;
  bool reply_pending = false;
  std::vector<uint8_t> up(kCopyBuffer);  // the flow's upload buffer, for the whole flow
  size_t pending = 0;     // bytes at its front read from the stream ahead of the request
  bool fin_seen = false;  // ... and the application's FIN behind them
  try {
    if (verdict == Verdict::tunnel && pool && pipelined) {
      // Our own helper: the CONNECT goes out now, in one write with the bytes the application
      // has already sent, and the rest follows at once; the reply is read before anything is
      // passed back to the application.
      std::optional<size_t> n;
      try {
        n = stream.try_read(asio::buffer(up));
      } catch (...) {
        // A stream that already failed is reported by the copy below, as any other.
      }
      fin_seen = n == 0u;
      auto first = std::span<const uint8_t>(up.data(), n.value_or(0));
      if (auto ahead = co_await pool->request_ahead(destination, limit, first)) {
        peer.emplace(std::move(*ahead));
        reply_pending = true;
      } else {
        pending = first.size();  // they go first once the proxy has answered
      }
    }
    if (!peer) {
      if (verdict == Verdict::tunnel && pool)
        peer.emplace(co_await pool->connect(destination, limit));
      else if (verdict == Verdict::tunnel)
        peer.emplace(co_await connect_socks5(socks_addr, destination, limit, credential));
      else
        peer.emplace(co_await connect_direct(destination));
    }
  } catch (...) {
    log::warn("velmora", "TCP {} -> {}: {:#}", to_text(source), to_text(destination),
              current_error());
    co_return;
  }

  std::optional<Error> refused;  // the proxy's answer to a request sent ahead
  try {
    if (reply_pending) {
      co_await copy_both_ways(stream, *peer, std::move(up), pending, fin_seen,
                              reply_then_peer_to_stack(*peer, stream, pool->proxy(), destination,
                                                       limit, refused));
    } else {
      co_await copy_both_ways(stream, *peer, std::move(up), pending, fin_seen,
                              peer_to_stack(*peer, stream));
    }
  } catch (...) {
    if (refused) {
      log::warn("velmora", "TCP {} -> {}: {:#}", to_text(source), to_text(destination),
                *refused);
    } else {
      log::debug("velmora", "TCP {} -> {}: {}", to_text(source), to_text(destination),
                 current_error());
    }
  }
}

asio::awaitable<void> copy_tcp_flow(netstack::TcpStream& stream, tcp::socket& peer) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the awaiting frame owns both
  co_await copy_both_ways(stream, peer, std::vector<uint8_t>(kCopyBuffer), 0, false,
                          peer_to_stack(peer, stream));
}

asio::awaitable<void> accept_tcp_flows(CancelToken token, netstack::TcpListener listener,
                                       std::optional<RoutePlan> plan, tcp::endpoint socks_addr,
                                       std::shared_ptr<DataPathWatch> watch, bool pipelined,
                                       std::optional<Socks5Credential> credential) {
  auto ex = co_await asio::this_coro::executor;
  Socks5PoolOptions pool_options;
  pool_options.credential = std::move(credential);
  auto pool = Socks5Pool::start(ex, socks_addr, std::move(pool_options));
  for (;;) {
    auto next = co_await (token.wait() || next_connection(listener));
    if (next.index() == 0) break;  // shutdown
    auto& accepted = std::get<1>(next);
    if (!accepted) {
      if (!token.cancelled()) watch->report("TCP acceptor: the stack's listener has ended");
      break;
    }
    asio::co_spawn(ex,
                   forward_tcp_flow(plan, accepted->destination, accepted->source, socks_addr,
                                    std::move(accepted->stream), pool, pipelined),
                   asio::detached);
  }
  pool->stop();
}

}  // namespace velmora
