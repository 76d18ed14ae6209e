// The live ssh transport of one run: the master connection with its control socket, the
// server-side SOCKS5 helper started over it and the local forward to that helper.
//
//   SshSession s = co_await connect_ssh(config);          // master, helper upload, helper, -L
//   std::string out = co_await run_remote_command(config, s.control_path, "uname -m");
//   ... tunnel TCP through s.socks_addr ...
//   co_await wait_ssh_children(std::move(s));             // kill, reap, remove the directory
//
// Every ssh child runs `Config.ssh_bin` as the target user, with the options of
// set_askpass_env, and never through a shell on this host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "common/net.hpp"
#include "proc/child.hpp"
#include "socks5/auth.hpp"
#include "ssh/control_dir.hpp"
// The commands over the session's master (run_remote_command), for its control_path.
#include "ssh/mux.hpp"

namespace velmora {

struct Config;

// The SSH server as ssh reaches it; the tunnel keeps these addresses outside itself.
struct ServerAddresses {
  std::string host;  // `hostname` of ssh -G, else the host part of the destination
  std::vector<IpAddr> ipv4_addrs;  // resolver order, each once
  std::vector<IpAddr> ipv6_addrs;
  uint16_t port = 22;

  bool operator==(const ServerAddresses&) const = default;
};

// Releasing a session kills forward, helper and master (without waiting) and removes the
// control directory; nothing of it outlives the handle.
struct SshSession {
  std::optional<proc::Child> master;
  std::optional<proc::Child> helper;   // `helper socks`; its standard input stays open meanwhile
  std::optional<proc::Child> forward;  // ssh -L to the helper's port
  ControlDir control_dir;
  std::string control_path;  // control_dir + "/control"
  std::string helper_path;   // the helper on the server, as written into remote command lines
  ServerAddresses server;
  asio::ip::tcp::endpoint socks_addr;  // 127.0.0.1 and the local forward port
  Socks5Credential socks_auth;         // the run's credential, which the helper demands

  SshSession() = default;
  SshSession(SshSession&&) noexcept = default;
  SshSession& operator=(SshSession&&) noexcept;
  ~SshSession();

  // Sends SIGKILL to forward, helper and master, in that order.
  void kill_children() noexcept;
};

// The whole ssh transport: effective configuration, server addresses, authentication decision,
// control directory, master, helper installation, helper start, local forward. On failure
// everything started so far is killed and the control directory removed.
asio::awaitable<SshSession> connect_ssh(Config config);

// Kills forward, helper and master, reaps them in that order and removes the control
// directory. Never fails.
asio::awaitable<void> wait_ssh_children(SshSession session);

// Non-blocking: "master exited: {}" or "helper exited: {}" when one of them has ended.
std::optional<Error> check_ssh_children(SshSession& session);

// --- the steps, exposed for tests and for the other commands that reuse them ---

// The text after the first "@", or the whole destination.
std::string destination_host(std::string_view destination);

// The keys of `ssh -G` output that matter here.
struct SshConfigValues {
  std::optional<std::string> hostname;
  std::optional<uint16_t> port;
  std::optional<std::string> proxyjump;
  std::optional<std::string> proxycommand;
};
SshConfigValues parse_ssh_config_output(std::string_view text);

// Runs `ssh -G` and gives the server's host name and port (addresses still empty). Refuses
// ProxyJump, warns about ProxyCommand.
asio::awaitable<ServerAddresses> query_ssh_config(Config config);

// `server` with its address lists filled from the system resolver.
asio::awaitable<ServerAddresses> resolve_ssh_server(ServerAddresses server);

// Starts `ssh -M` and waits (at most 60 s) until its control socket answers `-O check`.
asio::awaitable<proc::Child> start_master(Config config, std::string control_path);

}  // namespace velmora
