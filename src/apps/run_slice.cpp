#include "apps/run_slice.hpp"

#include "apps/slice_launch.hpp"
#include "common/private_files.hpp"
#include "control/client.hpp"

namespace velmora {

int launch_in_slice(const std::vector<std::string>& command, const State& tunnel,
                    const std::string& state_root) {
  if (tunnel.mode != std::optional<std::string>("local"))
    return launch_in_tunnel_slice(command, tunnel.pid);
  const std::string socket = join_path(state_root, "control.sock");
  return launch_in_tunnel_slice(command, tunnel.pid, [&socket](const std::string& cgroup) {
    confirm_app_cgroup(socket, cgroup);
  });
}

}  // namespace velmora
