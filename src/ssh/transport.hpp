// How tunnelled TCP leaves the host: an external SOCKS5 proxy, or our own ssh transport.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "ssh/session.hpp"

namespace velmora {

struct Config;
enum class Ipv6Mode;

struct Transport {
  std::optional<ServerAddresses> server;  // absent with an external proxy
  asio::ip::tcp::endpoint socks_addr;     // where tunnelled TCP flows connect
  std::optional<SshSession> session;      // absent with an external proxy
};

// `Config.socks` or connect_ssh. Refuses an external proxy together with UDP.
asio::awaitable<Transport> connect_transport(Config config);

// Settles `Ipv6Mode` auto by asking the server; never fails (any failure gives block).
asio::awaitable<Ipv6Mode> probe_server_ipv6(Config config, const SshSession* session);

// Runs `command` over the master; whether it exited with status 0.
asio::awaitable<bool> remote_command_succeeds(Config config,
                                              std::string control_path,
                                              std::string command);

}  // namespace velmora
