// `velmora netd`: the privileged daemon `velmora-netd` (serve) and the hand-over of install and
// uninstall.
//
// The daemon listens on its Unix socket (descriptor 3 under socket activation, else a socket it
// binds itself with mode 0666). The mode is safe only because every connection's peer uid is
// checked before a byte is read: root, and the one uid named in /etc/velmora/netd.uid, are
// served; anyone else gets one refusal from the accepting thread and the connection closes, so
// a refused peer never holds a thread or a slot. Each served connection runs on a thread of its
// own, bounded in all and per uid, so that one user's connections never take the slots root
// needs; its first line must be complete within a fixed time however slowly it trickles in. One
// session at a time for the whole host.
//
// SIGTERM, SIGINT and SIGHUP end the daemon after the open session has been released exactly
// as by "down".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/args.hpp"
#include "netd/protocol.hpp"
#include "netd/setup.hpp"

namespace velmora {

// The daemon's limits.
inline constexpr size_t kMaxNetdConnections = 32;       // connection threads at once
inline constexpr size_t kMaxNetdConnectionsPerUid = 8;  // of them, for one uid
inline constexpr int kNetdFirstRequestSeconds = 10;     // for a connection's whole first line
inline constexpr int kNetdWarnEverySeconds = 10;        // one warning per kind of refusal
inline constexpr int kNetdShutdownWaitSeconds = 30;     // for sessions to release on SIGTERM

// Opens a session for a checked peer (start_netd_tunnel in the daemon; tests give stand-ins).
using NetdSessionStarter =
    std::function<std::unique_ptr<NetdSessionHandle>(const UpRequest&, uint32_t peer_uid)>;

// The allowed uid from the uid file: trimmed decimal text. None for a missing, unreadable or
// malformed file, and for a file that root does not own or others can write (logged).
std::optional<uint32_t> read_allowed_uid(const std::string& path);

// The listening socket of socket activation: descriptor 3 when LISTEN_FDS is "1" and LISTEN_PID
// is our process id (decimal, an optional "+", nothing else).
bool socket_activated(const char* listen_fds, const char* listen_pid, uint32_t own_pid);

// What `serve_netd_connection` shares with the other connections of the process.
struct NetdServeShared {
  std::optional<uint32_t> allowed_uid;
  std::atomic<bool> session_busy{false};
  NetdSessionStarter start;
  // Undoes what a killed daemon left (recover_netd_leftovers); run for "down" outside a session.
  std::function<void()> recover;
};

// Whether a peer of this uid is served: root, and the allowed uid.
bool netd_peer_allowed(uint32_t uid, const std::optional<uint32_t>& allowed_uid);

// Serves one connection to its end; the caller closes it. Throws only for the failures the daemon logs
// at debug level (credentials, the first request, the hand-over of the session).
void serve_netd_connection(int fd, NetdServeShared& shared);

struct NetdServeOptions {
  NetdSessionStarter start;  // none: start_netd_tunnel
  std::function<void()> recover;  // none: recover_netd_leftovers of the records folder
  // Readable: stop serving (tests). The daemon itself stops on SIGTERM, SIGINT and SIGHUP.
  int stop_fd = -1;
  bool handle_signals = true;
};

// `netd serve`: returns after a stop (success) or throws when it cannot start.
void serve_netd(NetdServeOptions options = {});

// `velmora netd` with its subcommand.
void run_netd(const NetdArgs& args);

}  // namespace velmora
