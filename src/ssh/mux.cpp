#include "ssh/mux.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/strings.hpp"
#include "config/config.hpp"
#include "config/user.hpp"
#include "ssh/auth.hpp"

namespace velmora {

proc::Command mux_command(const Config& config, const std::string& control_path,
                          std::vector<std::string> extra) {
  std::vector<std::string> options{"-S", control_path};
  options.insert(options.end(), extra.begin(), extra.end());
  proc::Command cmd = ssh_command(config, std::move(options));
  // Clients of the master never prompt: a process group of their own keeps a terminal's Ctrl-C
  // from killing them before the tunnel shuts down in order.
  cmd.new_process_group = true;
  // Nothing of a run outlives it, not even when it is killed with SIGKILL.
  cmd.die_with_parent = true;
  return cmd;
}

asio::awaitable<std::string> run_remote_command(Config config, std::string control_path,
                                                std::string command) {
  proc::Command cmd = mux_command(config, control_path, {"-T"});
  cmd.args.push_back(std::move(command));
  proc::Output out;
  try {
    out = co_await proc::run_output(std::move(cmd), kRemoteOutputLimit);
  } catch (...) {
    throw current_error().context("ssh remote command");
  }
  if (!out.status.success()) {
    throw Error(fmt::format("ssh remote command failed: {}", lossy_trimmed(out.err)));
  }
  co_return lossy_utf8(out.out);
}

std::function<asio::awaitable<std::string>(std::string command)> bind_remote_command(
    Config config, std::string control_path) {
  return std::bind_front(&run_remote_command, std::move(config), std::move(control_path));
}

}  // namespace velmora
