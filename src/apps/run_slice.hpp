// Launching an application into the tunnel's slice of the user's service manager (routing modes
// global and local).
#pragma once

#include <string>
#include <vector>

#include "state/state.hpp"

namespace velmora {

// Runs the command in a transient scope of the velmora slice and returns its exit code.
int launch_in_slice(const std::vector<std::string>& command, const State& tunnel);

}  // namespace velmora
