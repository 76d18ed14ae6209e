// Launching an application into the tunnel's slice of the user's service manager (routing modes
// global and local).
#pragma once

#include <string>
#include <vector>

#include "state/state.hpp"

namespace velmora {

// Runs the command in a transient scope of the velmora slice and returns its exit code. For a
// tunnel of mode local (whose filter routes that slice), the application starts only once the
// tunnel, asked through its control socket in `state_root`, has confirmed that its rules cover
// the application's scope.
int launch_in_slice(const std::vector<std::string>& command, const State& tunnel,
                    const std::string& state_root);

}  // namespace velmora
