// `helper socks`: the SOCKS5 server that the uploaded executable runs on the SSH server's
// loopback. Only username/password authentication with the run's credential, which the first
// line of standard input gives (socks5/auth.hpp), and only the CONNECT command; one task per
// accepted connection, which connects to the destination and then relays bytes both ways.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "socks5/auth.hpp"

namespace velmora {

struct SocksHelperOptions {
  // Bound on the connect to a destination (REP 6 when it expires).
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // Pause after a transient accept failure (out of descriptors or memory, aborted handshake).
  std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(100);
  // Whoever can reach the loopback port may connect, credential or not. A connection has this
  // long from its accept to a granted authentication (greeting included), and at most this
  // many connections wait for theirs: the next one closes the oldest of them, so a flood of idle
  // connections never keeps the run's own client (which authenticates at once) out.
  std::chrono::steady_clock::duration auth_deadline = std::chrono::seconds(10);
  size_t max_unauthenticated = 256;
  // The accept failure's warning is written at most once in this time (with the count of the
  // failures since the last one).
  std::chrono::steady_clock::duration accept_warning_interval = std::chrono::seconds(10);
  // Where the LISTEN line goes and whose end ends the helper.
  int stdin_fd = 0;
  int stdout_fd = 1;
  // Called when standard input ends; empty: the process exits with status 0 at once.
  std::function<void()> on_stdin_end;
};

// Throws "helper SOCKS5 must listen on loopback, got {}" unless `listen` is 127.x.y.z or ::1.
void check_socks_listen_address(const asio::ip::tcp::endpoint& listen);

// The body of `helper socks --listen ADDR`: raises the descriptor limit, reads the run's
// credential from the first line of standard input, binds the listener, writes
// "LISTEN {address}\n" (the port the kernel chose) to standard output, watches standard input
// and serves connections. Returns only by throwing: a start-up failure ("helper: standard input
// ended before the credential", "helper: bad credential line") or a broken listener ("accept").
// The end of standard input after the credential ends the process with status 0.
asio::awaitable<void> run_socks_helper(asio::ip::tcp::endpoint listen,
                                       SocksHelperOptions options = {});

// How the relay moves bytes: through a kernel pipe with splice (no copy through this process),
// or through one 8 KiB buffer per direction (used when no pipe can be had).
enum class RelayCopy { splice, buffer };

// Copies bytes both ways until both directions reached their end (each end of stream is passed
// on as a half-close) or either fails (then both stop and the first failure in time is thrown).
// Both directions use both sockets: run it on a strand.
asio::awaitable<void> relay_streams(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b,
                                    RelayCopy copy = RelayCopy::splice);

}  // namespace velmora
