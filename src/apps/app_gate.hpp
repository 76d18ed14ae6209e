// The gate an application passes on its way into the tunnel's slice: velmora itself, started by
// systemd-run in the application's place. Inside its new scope it tells `run` its cgroup and
// waits; `run` has the tunnel cover that cgroup, then opens the gate, and only then does the
// gate become the application (exec). So not even the application's first packet goes out
// before its rule is in place.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The environment variable that selects the gate role: the number of the descriptor (a stream
// socket) to `run`.
inline constexpr const char* kAppGateEnv = "VELMORA_APP_GATE";

// The gate role, when kAppGateEnv is set: writes its cgroup and a line feed to the descriptor,
// waits for one byte "g" and then runs `command` (never returns then). Anything else, or a
// failure, returns the exit status: 1 when `run` gave up or the gate finds no cgroup of its own
// (it says so on standard error and writes nothing), 127 when the program cannot run.
std::optional<int> run_app_gate_if_selected(const std::vector<std::string>& command);

}  // namespace velmora
