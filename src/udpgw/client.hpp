// The tunnel's end of the UDP gateway: turns the byte streams of the remote `helper udp`
// command into "send one datagram of a (source, destination) pair" and "receive the replies".
//
// Each pair gets a 16-bit connection id with its first datagram. A pair without traffic in
// either direction for `idle_timeout` is forgotten and its id closed on the helper (a close
// frame); ids are reused only after they were closed, and when all 65,535 are in use the least
// recently used pair is closed to make room. One writer task owns the helper's standard input
// (ids are assigned there, so a close frame always precedes the id's next use) and one reader
// task owns its standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "udpgw_proto/frame.hpp"

namespace velmora {

struct UdpgwReply {
  asio::ip::udp::endpoint local;   // the flow's source: the application's side
  asio::ip::udp::endpoint remote;  // where the reply came from (the frame's address)
  std::vector<uint8_t> payload;
};

struct UdpgwOptions {
  std::chrono::steady_clock::duration idle_timeout = kUdpgwClientIdle;
  // How often idle pairs are looked for; zero: a quarter of `idle_timeout`, at most 10 s.
  std::chrono::steady_clock::duration sweep_every{0};
  // The clock that idleness is measured by; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

namespace detail {
struct UdpgwState;
}

class UdpgwClient {
 public:
  // Starts the writer on `to_helper` (the helper's standard input) and the reader on
  // `from_helper` (its standard output, positioned right after the handshake). `child` is kept
  // alive as long as the client: the owner's handle of the ssh child, if it wants that.
  UdpgwClient(const asio::any_io_executor& ex, asio::posix::stream_descriptor to_helper,
              asio::posix::stream_descriptor from_helper, UdpgwOptions options = {},
              std::shared_ptr<void> child = {});
  // Stops both tasks and closes both streams: the helper reads the end of its input and exits.
  ~UdpgwClient();
  UdpgwClient(const UdpgwClient&) = delete;
  UdpgwClient& operator=(const UdpgwClient&) = delete;

  // Sends one datagram of the flow (source, destination), waiting only while 1024 frames are
  // queued. Throws "UDP frame is too large ({} bytes)" for a datagram that no frame holds, and
  // "UDP gateway is gone" once the writer has ended (the helper's input broke). Safe to call
  // from any thread.
  asio::awaitable<void> send(asio::ip::udp::endpoint source, asio::ip::udp::endpoint destination,
                             std::span<const uint8_t> payload);

  // The next reply; nothing once the reader has ended (the helper's output ended, a bad frame
  // or a read error) and every reply before that was taken. One consumer at a time.
  asio::awaitable<std::optional<UdpgwReply>> receive();

  // A reply that is ready now, without waiting; nothing when none is (or the reader ended).
  std::optional<UdpgwReply> try_receive();

  // Pairs that hold an id right now.
  size_t flow_count() const;
  const std::shared_ptr<void>& child() const noexcept { return child_; }

 private:
  std::shared_ptr<detail::UdpgwState> state_;
  std::shared_ptr<void> child_;
};

// Reads exactly the 10 handshake bytes "VELMORA/1\n" from the helper's output within `limit`.
// Throws "UDP helper handshake timeout", the read error, or "UDP helper: bad handshake [..]"
// with the bytes in decimal. Nothing after the handshake is consumed.
asio::awaitable<void> read_udpgw_handshake(asio::posix::stream_descriptor& from_helper,
                                           std::chrono::steady_clock::duration limit =
                                               std::chrono::seconds(10));

}  // namespace velmora
