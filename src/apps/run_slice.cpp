/*
 * Hands the command on with the pid from the tunnel's state.
 */
#include "apps/run_slice.hpp"

#include "apps/slice_launch.hpp"

namespace velmora {

int launch_in_slice(const std::vector<std::string>& command, const State& tunnel) {
  return launch_in_tunnel_slice(command, tunnel.pid);
}

}  // namespace velmora
