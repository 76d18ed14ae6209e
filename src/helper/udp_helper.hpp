// `helper udp`: the server end of the UDP gateway. Reads frames from standard input, sends each
// connection id's datagrams from a UDP socket of its own (connected to the id's first
// destination) and writes every datagram that comes back as a frame to standard output.
#pragma once

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

#include "udpgw_proto/frame.hpp"

namespace velmora {

struct UdpHelperOptions {
  int stdin_fd = 0;
  int stdout_fd = 1;
  // A connection id without a datagram in either direction for this long is closed; its next
  // datagram opens it again with a new socket. Longer than the client's own limit, so that the
  // client's close frame comes first.
  std::chrono::steady_clock::duration idle_timeout = kUdpgwHelperIdle;
  // How often idle ids are looked for; zero: a quarter of `idle_timeout`, at most 10 s.
  std::chrono::steady_clock::duration sweep_every{0};
  // The clock that idleness is measured by; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The body of `helper udp`: raises the descriptor limit, writes "VELMORA/1\n", then serves
// frames. Returns when standard input ends between frames (every socket and task of the gateway
// is closed by then, so the process can exit with status 0); throws on a failed handshake
// write, a read error, input that ends inside a frame or a malformed frame.
asio::awaitable<void> run_udp_helper(UdpHelperOptions options = {});

}  // namespace velmora
