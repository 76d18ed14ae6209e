/*
 * Speaks the client side of SOCKS5 in coroutines: connect, greet, authenticate when there is a
 * credential, then CONNECT. The small steps move exact byte counts and throw on failure. The
 * exported coroutines pick the steps they need and run them through one wrapper, which races them
 * against a timer and closes the socket on failure or expiry. An exchange can be run whole, or
 * greeted first and requested later, with the request split again into sending and reply. Each
 * reply has to be consumed to its last byte, because what follows the CONNECT reply is already the
 * relayed stream.
 */
#include "socks5/client.hpp"

#include <array>
#include <optional>
#include <span>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "common/asio_error.hpp"
#include "common/cloexec.hpp"
#include "common/endpoint_text.hpp"
#include "common/error.hpp"

namespace velmora {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string show(const tcp::endpoint& e) { return to_text(e); }

// Completes only when all `n` bytes are in; a peer that closes earlier gives "unexpected end of
// stream". `data` and the socket are borrowed and must outlive the await. A null `ctx` leaves the
// error without context.
asio::awaitable<void> read_exact(tcp::socket& s, void* data, size_t n, const char* ctx) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), use_nothrow_awaitable);
  if (ec) {
    Error e = ec == asio::error::eof ? Error("unexpected end of stream") : error_of(ec);
    if (ctx) e.context(ctx);
    throw e;
  }
}

asio::awaitable<void> write_all(tcp::socket& s, std::span<const uint8_t> data, const char* ctx) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), use_nothrow_awaitable);
  if (ec) throw error_of(ec).context(ctx);
}

// Connect, TCP_NODELAY, the greeting and its answer; with a credential the credential too,
// written right behind the greeting, and the proxy's verdict on it.
asio::awaitable<void> greet(tcp::socket& s, tcp::endpoint proxy,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                            std::optional<Socks5Credential> credential) {
  auto cec = co_await connect_cloexec(s, proxy);
  if (cec) throw error_of(cec).context(fmt::format("connect SOCKS5 {}", show(proxy)));
  asio::error_code ignored;
  // A failure here is ignored: the option affects delay, not correctness.
  s.set_option(tcp::no_delay(true), ignored);

  if (!credential) {
    const std::array<uint8_t, 3> hello{0x05, 0x01, kSocks5MethodNoAuth};
    co_await write_all(s, hello, "SOCKS5 greeting");
    std::array<uint8_t, 2> choice{};
    co_await read_exact(s, choice.data(), choice.size(), "SOCKS5 greeting reply");
    if (choice[0] != 0x05 || choice[1] != kSocks5MethodNoAuth)
      throw Error(fmt::format("SOCKS5 {}: server does not allow no-auth ([{}, {}])", show(proxy),
                              choice[0], choice[1]));
    co_return;
  }
  // Sending the credential before the proxy has chosen a method works because only one method is
  // offered: the proxy either takes it or refuses the connection. With a 7-byte username and a
  // 32-byte password the write is 3 + 3 + 7 + 32 = 45 bytes.
  std::vector<uint8_t> hello(kSocks5PasswordGreeting.begin(), kSocks5PasswordGreeting.end());
  const auto auth = socks5_auth_request(*credential);
  hello.insert(hello.end(), auth.begin(), auth.end());
  co_await write_all(s, hello, "SOCKS5 greeting");
  std::array<uint8_t, 2> choice{};
  // The method choice is checked before the status is read: a proxy that answers 05 FF may close
  // without ever sending a status.
  co_await read_exact(s, choice.data(), choice.size(), "SOCKS5 greeting reply");
  if (choice[0] != 0x05 || choice[1] != kSocks5MethodPassword)
    throw Error(fmt::format("SOCKS5 {}: server does not allow username/password ([{}, {}])",
                            show(proxy), choice[0], choice[1]));
  std::array<uint8_t, 2> status{};
  co_await read_exact(s, status.data(), status.size(), "SOCKS5 authentication reply");
  if (status[0] != kSocks5AuthVersion || status[1] != 0x00)
    throw Error(fmt::format("SOCKS5 {}: the run's credential was refused ([{}, {}])", show(proxy),
                            status[0], status[1]));
}

// The CONNECT request, in one write.
asio::awaitable<void> send_request(tcp::socket& s, tcp::endpoint target) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  const auto req = socks5_connect_request(target);
  co_await write_all(s, req, "SOCKS5 CONNECT request");
}

// The reply to the CONNECT, bound address included.
asio::awaitable<void> read_reply(tcp::socket& s, tcp::endpoint proxy,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                 tcp::endpoint target) {
  std::array<uint8_t, 4> head{};
  co_await read_exact(s, head.data(), head.size(), "SOCKS5 CONNECT reply");
  // A refusal throws before its address part is read. The unread bytes do no harm, as `bounded`
  // closes the socket on any failure.
  if (head[1] != 0)
    throw Error(fmt::format("SOCKS5 {}: CONNECT {} failed with REP={}", show(proxy), show(target),
                            head[1]));
  // Room for the longest form, a host name: 1 length byte, 255 characters and 2 port bytes make
  // 258.
  std::array<uint8_t, 258> rest{};
  switch (head[3]) {
    // The bound address is not used but has to leave the stream, or it would reach the flow as its
    // first data. IPv4 takes 4 + 2 port bytes, IPv6 16 + 2.
    case 1: co_await read_exact(s, rest.data(), 6, nullptr); break;
    case 4: co_await read_exact(s, rest.data(), 18, nullptr); break;
    case 3: {
      co_await read_exact(s, rest.data(), 1, nullptr);
      // The length byte does not count the port: a name of 9 characters leaves 11 bytes to read.
      co_await read_exact(s, rest.data() + 1, size_t{rest[0]} + 2, nullptr);
      break;
    }
    default: throw Error(fmt::format("SOCKS5 {}: bad ATYP {}", show(proxy), head[3]));
  }
}

// The CONNECT request and the whole reply.
asio::awaitable<void> request(tcp::socket& s, tcp::endpoint proxy,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                              tcp::endpoint target) {
  co_await send_request(s, target);
  co_await read_reply(s, proxy, target);
}

// Both halves form one step, so that a single limit covers them together.
asio::awaitable<void> whole_exchange(tcp::socket& s, tcp::endpoint proxy, tcp::endpoint target,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                     std::optional<Socks5Credential> credential) {
  co_await greet(s, proxy, credential);
  co_await request(s, proxy, target);
}

// The failure of `step` as a value: `||` below waits for the first branch that succeeds.
asio::awaitable<std::optional<Error>> outcome_of(asio::awaitable<void> step) {
  // An exception would not count as a success in the race: the wait would go on until the timer
  // fired, and a refused connection would be reported late and as a time-out. As a value it ends
  // the race at once with its real cause.
  try {
    co_await std::move(step);
  } catch (...) {
    co_return current_error();
  }
  co_return std::nullopt;
}

// Runs `step` on `s` within `limit`. When the limit expires first the error is `timed_out`; on
// any failure the socket is closed. Callers name the call before awaiting it, so that its
// arguments are no temporaries of the co_await expression.
asio::awaitable<void> bounded(tcp::socket& s, std::chrono::steady_clock::duration limit,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                              asio::awaitable<void> step, std::string timed_out) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto guarded = outcome_of(std::move(step));
  // Index 0 means the step ended, well or badly, and index 1 that the timer fired. The losing
  // branch is cancelled and has finished before this resumes, so no operation is still using the
  // socket when it is closed below.
  auto outcome = co_await (std::move(guarded) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    asio::error_code ignored;
    s.close(ignored);
    throw Error(std::move(timed_out), ErrorKind::timed_out);
  }
  if (auto& failed = std::get<0>(outcome)) {
    asio::error_code ignored;
    // After a failed step the position in the stream is unknown, so the connection cannot be used
    // again.
    s.close(ignored);
    throw std::move(*failed);
  }
}

std::string connect_timed_out(const tcp::endpoint& proxy, const tcp::endpoint& target) {
  return fmt::format("SOCKS5 connect to {} via {} timed out", show(target), show(proxy));
}

}  // namespace

// Four header bytes, the address and the port: 10 bytes for IPv4, 22 for IPv6.
std::vector<uint8_t> socks5_connect_request(const tcp::endpoint& target) {
  std::vector<uint8_t> req{0x05, 0x01, 0x00};
  const auto& ip = target.address();
  if (ip.is_v4()) {
    req.push_back(0x01);
    auto b = ip.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    req.push_back(0x04);
    auto b = ip.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  }
  // The port goes high byte first: 443 is 0x01BB, sent as 01 BB.
  req.push_back(static_cast<uint8_t>(target.port() >> 8));
  req.push_back(static_cast<uint8_t>(target.port() & 0xff));
  return req;
}

asio::awaitable<tcp::socket> connect_socks5(tcp::endpoint proxy, tcp::endpoint target,
                                            std::chrono::steady_clock::duration limit,
                                            std::optional<Socks5Credential> credential) {
  // The socket lives in this coroutine's frame while the steps hold references to it; it is moved
  // out only when the exchange is over.
  tcp::socket s(co_await asio::this_coro::executor);
  auto timed_out = connect_timed_out(proxy, target);
  auto exchange =
      bounded(s, limit, whole_exchange(s, proxy, target, credential), std::move(timed_out));
  co_await std::move(exchange);
  co_return std::move(s);
}

// On return the proxy's answers are fully read and it is waiting for a request. The connection
// should therefore stay silent, which the pool relies on when it checks an idle one.
asio::awaitable<tcp::socket> socks5_greet(tcp::endpoint proxy,
                                          std::chrono::steady_clock::duration limit,
                                          std::optional<Socks5Credential> credential) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto timed_out = fmt::format("SOCKS5 greeting with {} timed out", show(proxy));
  auto greeting = bounded(s, limit, greet(s, proxy, credential), std::move(timed_out));
  co_await std::move(greeting);
  co_return std::move(s);
}

// Takes the socket by value, so the caller has given it up even when the request fails.
asio::awaitable<tcp::socket> socks5_request(tcp::socket s, tcp::endpoint proxy,
                                            tcp::endpoint target,
                                            std::chrono::steady_clock::duration limit) {
  auto timed_out = connect_timed_out(proxy, target);
  auto connect = bounded(s, limit, request(s, proxy, target), std::move(timed_out));
  co_await std::move(connect);
  co_return std::move(s);
}

asio::awaitable<void> socks5_send_request(tcp::socket& greeted, tcp::endpoint proxy,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                          tcp::endpoint target,
                                          std::chrono::steady_clock::duration limit,
                                          std::span<const uint8_t> first) {
  // A connected socket with an empty send buffer takes the few bytes of a request at once; only
  // when it does not is the write waited for (within the bound).
  auto req = socks5_connect_request(target);
  req.insert(req.end(), first.begin(), first.end());
  asio::error_code ec;
  // Non-blocking mode keeps write_some from holding up the thread. If it cannot be set, nothing is
  // written and the error goes to the failure branch below.
  greeted.non_blocking(true, ec);
  size_t n = ec ? 0 : greeted.write_some(asio::buffer(req), ec);
  // The usual way out: no suspension and no timer.
  if (!ec && n == req.size()) co_return;
  // would_block means a full send buffer, not a broken connection; `n` is then 0 and the whole
  // request goes through the bounded write.
  if (ec && ec != asio::error::would_block) {
    asio::error_code ignored;
    greeted.close(ignored);
    throw error_of(ec).context("SOCKS5 CONNECT request");
  }
  // Only what the first write left over: with 600 of 1010 bytes taken, 410 remain. The span points
  // into `req`, which has to stay alive until the write has ended.
  auto rest = std::span<const uint8_t>(req).subspan(n);
  auto timed_out = connect_timed_out(proxy, target);
  auto sending =
      bounded(greeted, limit, write_all(greeted, rest, "SOCKS5 CONNECT request"), std::move(timed_out));
  co_await std::move(sending);
}

// Call it once, after the request has gone out. The socket is borrowed, so on failure the caller
// still holds the object, but closed.
asio::awaitable<void> socks5_reply(tcp::socket& s, tcp::endpoint proxy, tcp::endpoint target,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                   std::chrono::steady_clock::duration limit) {
  auto timed_out = connect_timed_out(proxy, target);
  auto reading = bounded(s, limit, read_reply(s, proxy, target), std::move(timed_out));
  co_await std::move(reading);
}

}  // namespace velmora
