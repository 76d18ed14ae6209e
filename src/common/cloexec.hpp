// Sockets that are close-on-exec from the moment they exist. Asio opens sockets without
// SOCK_CLOEXEC; the tunnel starts ssh children from other threads, so a descriptor marked later
// could leak into a child. Everything here is opened with SOCK_CLOEXEC | SOCK_NONBLOCK.
#pragma once

#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace velmora {

// A new unconnected socket of the family. Throws velmora::Error ("create socket").
asio::ip::tcp::socket open_tcp_socket(const asio::any_io_executor& ex, asio::ip::tcp protocol);
asio::ip::udp::socket open_udp_socket(const asio::any_io_executor& ex, asio::ip::udp protocol);

// A listening TCP socket bound to `at` (SO_REUSEADDR on). Throws velmora::Error with the
// context "bind {}".
asio::ip::tcp::acceptor open_tcp_listener(const asio::any_io_executor& ex,
                                          const asio::ip::tcp::endpoint& at,
                                          int backlog = asio::socket_base::max_listen_connections);

// Waits for and accepts one connection (accept4 with SOCK_CLOEXEC). The error code is that of
// accept4 (or of the wait); on success the socket and its peer address.
struct Accepted {
  std::error_code error;
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint peer;
};
// The new socket runs on `socket_executor` (a strand of its own, typically).
asio::awaitable<Accepted> accept_cloexec(asio::ip::tcp::acceptor& listener,
                                         asio::any_io_executor socket_executor);

// An asynchronous TCP connect from a close-on-exec socket; the error code of the attempt.
asio::awaitable<std::error_code> connect_cloexec(asio::ip::tcp::socket& socket,
                                                 asio::ip::tcp::endpoint to);

}  // namespace velmora
