// The ordinary user's side of the daemon: a session whose connection carries the run's host
// changes. The daemon creates the TUN device, routes and DNS for the session and passes the
// device back; it undoes everything when the connection ends, so the session lives exactly as
// long as `NetdSession.socket`.
//
// The client trusts only a daemon whose socket peer is root, and only a descriptor that is a
// TUN device (character device 10:200) with the name it asked for.
//
// Blocking calls for plain threads; from a coroutine run them through `offload`.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "config/modes.hpp"
#include "netd/protocol.hpp"

namespace velmora {

struct Config;
struct ServerAddresses;

inline constexpr int kNetdQuerySeconds = 10;    // version query, close, app-list update
inline constexpr int kNetdConnectSeconds = 15;  // opening a session

struct NetdSession {
  std::string tun;    // the TUN device's name
  UniqueFd socket;    // the session's connection; no time-outs once open
  UniqueFd tun_fd;    // the TUN device, close-on-exec
  int unanswered = 0;  // app-list updates whose reply did not come in time
};

// The `UpRequest` of a session for the run (`ipv6` already settled; `server` none without an
// ssh transport).
UpRequest build_up_request(const Config& config, Ipv6Mode ipv6, const ServerAddresses* server);

// The daemon's protocol version. Errors: "connect to velmora-netd at {}", "send helper version
// request", "read helper version reply", and a daemon not run by root.
uint32_t query_netd_version();

// Makes sure the daemon is installed and speaks our protocol (updating it at most twice), then
// opens the session and receives the TUN device.
NetdSession connect_netd_session(const Config& config, Ipv6Mode ipv6, const ServerAddresses* server);

// A non-blocking look at the session's socket: "velmora-netd exited" at its end,
// "velmora-netd connection: {}" for another failure; none while it is healthy.
std::optional<Error> check_netd_session(NetdSession& session);

// Sends the new cgroup list of `list` ("include" or "exclude") and reads the answer, within
// 10 seconds each way.
void send_app_filter_update(NetdSession& session, const std::string& list,
                            const std::vector<std::string>& values);

// Sends "down" and waits at most 10 seconds for the answer. Never fails.
void close_netd_session(NetdSession& session) noexcept;

// After a session was lost: asks the (restarted) daemon to undo what the lost one left.
// Never fails.
void ask_netd_cleanup() noexcept;

// The session of a run, shared by supervision, the control socket's thread and the teardown.
// Supervision never waits for the lock: a check that finds it held by an app-list update
// passes as healthy.
class SharedNetdSession {
 public:
  explicit SharedNetdSession(NetdSession session) : session_(std::move(session)) {}

  const std::string& tun() const { return session_.tun; }
  // check_netd_session under the lock, when the lock is free at once.
  std::optional<Error> check();
  // send_app_filter_update under the lock, waiting at most 10 seconds for it.
  void update_apps(const std::string& list, const std::vector<std::string>& values);
  // close_netd_session under the lock (once); after a lost session, ask_netd_cleanup.
  void close() noexcept;
  bool lost() const { return lost_; }

 private:
  std::timed_mutex mutex_;
  NetdSession session_;
  bool closed_ = false;
  bool lost_ = false;
};

// The descriptor is a TUN device named `name`. Errors name what it is instead.
void check_tun_descriptor(int fd, const std::string& name);

// The peer of a connected Unix socket runs as root. Error: "velmora-netd at {} does not run as
// root (uid {})".
void check_netd_peer(int fd, const std::string& path);

}  // namespace velmora
