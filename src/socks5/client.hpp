// SOCKS5 client: CONNECT to an IP address and port only. An external proxy is offered no
// authentication; our own helper is given the run's credential (socks5/auth.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "socks5/auth.hpp"

namespace velmora {

inline constexpr std::chrono::seconds kSocks5ConnectLimit{10};

// Connects to `proxy`, offers only the no-authentication method (with `credential`: only
// username/password, and the credential itself in the same write), asks for a CONNECT to
// `target` and returns the stream once the proxy granted it, with the proxy's reply consumed
// entirely. The whole exchange is bounded by `limit`; when it expires the half-made connection
// is closed and the error is "SOCKS5 connect to {target} via {proxy} timed out" (marked
// ErrorKind::timed_out). Throws velmora::Error.
asio::awaitable<asio::ip::tcp::socket> connect_socks5(
    asio::ip::tcp::endpoint proxy, asio::ip::tcp::endpoint target,
    std::chrono::steady_clock::duration limit = kSocks5ConnectLimit,
    std::optional<Socks5Credential> credential = std::nullopt);

// The exchange in two halves, for connections made ready ahead of the flow that uses them.
//
// The first half: connects to `proxy` (TCP_NODELAY on), sends the greeting and checks that the
// proxy accepts no authentication, or with `credential` that it accepts the credential (the
// greeting and the credential go out in one write, so this is one round trip either way).
// Bounded by `limit`, with the error "SOCKS5 greeting with {proxy} timed out". The connection is
// closed on every failure.
asio::awaitable<asio::ip::tcp::socket> socks5_greet(
    asio::ip::tcp::endpoint proxy, std::chrono::steady_clock::duration limit,
    std::optional<Socks5Credential> credential = std::nullopt);

// The second half, on a connection that `socks5_greet` returned: the CONNECT request for
// `target` and the proxy's whole reply. Bounded by `limit` with the same error texts as
// `connect_socks5`; the connection is closed on every failure.
asio::awaitable<asio::ip::tcp::socket> socks5_request(
    asio::ip::tcp::socket greeted, asio::ip::tcp::endpoint proxy, asio::ip::tcp::endpoint target,
    std::chrono::steady_clock::duration limit = kSocks5ConnectLimit);

// The second half split once more, for a proxy that reads exactly its request and relays what
// follows once the CONNECT is granted (our own helper): the flow's bytes may follow the request
// before the reply is back, one round trip sooner. socks5_send_request writes the request;
// socks5_reply reads and checks the reply. Each is bounded by `limit` with the texts of
// `connect_socks5` and closes the connection on failure. Bytes sent behind a request that fails
// are lost, and the flow with them. `first`, the flow's bytes already at hand, goes out in the
// same write as the request.
asio::awaitable<void> socks5_send_request(
    asio::ip::tcp::socket& greeted, asio::ip::tcp::endpoint proxy, asio::ip::tcp::endpoint target,
    std::chrono::steady_clock::duration limit = kSocks5ConnectLimit,
    std::span<const uint8_t> first = {});
asio::awaitable<void> socks5_reply(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint proxy,
                                   asio::ip::tcp::endpoint target,
                                   std::chrono::steady_clock::duration limit = kSocks5ConnectLimit);

// The CONNECT request for `target` (address type 1 or 4, never a host name).
std::vector<uint8_t> socks5_connect_request(const asio::ip::tcp::endpoint& target);

}  // namespace velmora
