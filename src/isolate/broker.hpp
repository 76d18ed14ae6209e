// The namespace broker: the way into an isolate tunnel's namespaces for applications.
//
// `run` connects to the holder's broker socket, sends a RunRequest (command, working directory,
// environment) and its own standard input, output and error as one descriptor message; the
// broker starts the program inside the holder's user, network and mount namespaces with those
// descriptors, answers RunReply, waits for it and answers RunDone with its exit code (1 when a
// signal ended it). One connection carries one application.
//
// The broker runs programs for whoever connects, so the peer's credentials are checked before a
// byte is read: only the holder's own user (uid 0 as its user namespace sees it, which is the
// tunnel's user and nobody else; host root is the overflow uid there) is served. The client in
// turn checks that the socket is served by the holder process its tunnel recorded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace velmora {

// The process that must serve the broker socket: the tunnel's holder, run by our own user.
struct BrokerServer {
  uint32_t pid = 0;
  uint32_t uid = 0;
};

// Runs `command` inside the tunnel and returns its exit code. SIGINT, SIGTERM and SIGHUP that
// reach the calling process while the application runs are passed on to the application.
// Errors: "empty command", "connect to isolate broker {}", "isolate broker {} is served by pid
// {} (uid {}), not by the tunnel's holder {}", "send run request", "pass stdio to isolate
// broker", "read isolate broker reply", "isolate broker: {}", "read isolate broker exit status".
int run_via_broker(const std::string& socket_path, const std::vector<std::string>& command,
                   const std::optional<BrokerServer>& expected);

// Serves one accepted connection; owns it and closes it on every way out. Errors: "read broker
// peer credentials", "read run request", "empty command", "receive stdio fds", "expected three
// stdio fds, got {}", "send run reply", "wait for isolate application".
void serve_broker_connection(UniqueFd connection);
// The body of a connection's thread: serve_broker_connection, its error logged at DEBUG.
void run_broker_connection(UniqueFd connection);

}  // namespace velmora
