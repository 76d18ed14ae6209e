// The clients of a run's ssh master: every later ssh child reaches the server through the
// master's control socket, and remote commands are one shell command line each.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "proc/child.hpp"

namespace velmora {

struct Config;

// The ssh command prefix for a client of the master: ssh_bin, "-S", control_path, `extra`,
// the common options, the destination. Prepared for the target user.
proc::Command mux_command(const Config& config, const std::string& control_path,
                          std::vector<std::string> extra);

// One shell command line on the server over the master; returns its standard output.
// Throws "ssh remote command failed: {stderr}" on a non-zero exit, and "ssh remote command:
// standard output ..." when the output passes kRemoteOutputLimit (the command is then killed).
asio::awaitable<std::string> run_remote_command(Config config, std::string control_path,
                                                std::string command);
inline constexpr std::size_t kRemoteOutputLimit = 4 << 20;

// run_remote_command for one run's settings and control socket, as a callable that holds its
// own copies of both: every command it starts owns all it refers to.
std::function<asio::awaitable<std::string>(std::string command)> bind_remote_command(
    Config config, std::string control_path);

}  // namespace velmora
