#include "ssh/transport.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "common/endpoint_text.hpp"
#include "common/net.hpp"
#include "ssh/mux.hpp"

namespace velmora {

namespace {
constexpr std::string_view kLog = "velmora";
constexpr std::string_view kIpv6Probe = "ip -6 addr show scope global 2>/dev/null | grep -q inet6";
}  // namespace

asio::awaitable<Transport> connect_transport(Config config) {
  Transport t;
  if (!config.socks) {
    SshSession s = co_await connect_ssh(config);
    t.server = s.server;
    t.socks_addr = s.socks_addr;
    // Comes last because `server` and `socks_addr` must be read from `s` before it is moved from.
    t.session.emplace(std::move(s));
  } else if (config.udp) {
    throw Error(
        "UDP gateway needs the built-in SSH tunnel; set udp=false to use an external SOCKS proxy");
  } else {
    log::info(kLog, "using external SOCKS5 {}", to_text(*config.socks));
    t.socks_addr = *config.socks;
  }
  log::info(kLog, "SOCKS5 endpoint: {}", to_text(t.socks_addr));
  if (t.server) {
    log::info(kLog, "SSH target {}:{} ({} IPv4, {} IPv6)", t.server->host, t.server->port,
              t.server->ipv4_addrs.size(), t.server->ipv6_addrs.size());
  }
  co_return t;
}

asio::awaitable<bool> remote_command_succeeds(Config config,
                                              std::string control_path,
                                              std::string command) {
  proc::Command cmd = mux_command(config, control_path, {"-T"});
  // The whole command line is one argument, which ssh hands to the remote shell, so the pipe in
  // kIpv6Probe runs on the server.
  cmd.args.push_back(command);
  try {
    proc::Output out = co_await proc::run_output(cmd);
    co_return out.status.success();
  } catch (...) {
    throw current_error().context("probe server IPv6");
  }
}

asio::awaitable<Ipv6Mode> probe_server_ipv6(Config config, const SshSession* session) {
  if (config.ipv6 != Ipv6Mode::automatic) co_return config.ipv6;
  bool global = false;
  // With an external proxy there is no session to ask over, so automatic ends as block.
  if (session) {
    try {
      global = co_await remote_command_succeeds(config, session->control_path, std::string(kIpv6Probe));
    } catch (...) {
      log::warn(kLog, "IPv6 probe failed: {:#}", current_error());
    }
  }
  if (global) {
    log::info(kLog, "server has global IPv6; enabling IPv6");
    co_return Ipv6Mode::on;
  }
  log::info(kLog, "server has no global IPv6; blocking IPv6");
  co_return Ipv6Mode::block;
}

}  // namespace velmora
