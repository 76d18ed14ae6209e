// The UDP helper session: `helper udp` on the server over the master connection, whose
// standard input and output carry UDP gateway frames once it has said "VELMORA/1\n".
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "proc/child.hpp"

namespace velmora {

struct Config;
struct SshSession;

inline constexpr std::string_view udp_handshake = "VELMORA/1\n";

// The established session: the ssh child (killed when released) and its two pipes. `from_helper`
// continues right after the handshake bytes.
struct UdpHelperProcess {
  proc::Child child;
  std::unique_ptr<asio::posix::stream_descriptor> to_helper;    // frames to the helper
  std::unique_ptr<asio::posix::stream_descriptor> from_helper;  // frames from the helper
};

// None when `Config.udp` is false; "UDP gateway needs the built-in SSH tunnel" without a
// session; otherwise the helper with its handshake checked (10 s).
asio::awaitable<std::optional<UdpHelperProcess>> spawn_udp_helper(Config config,
                                                                  const SshSession* session);

}  // namespace velmora
