// Acting on a namespace holder that a state file names. A recorded pid is trusted only while
// the process behind it is still that holder: our own executable, run as `isolate-holder` with
// the broker socket that the state folder gives for the instance. The pid is pinned through a
// pidfd before the check, so a process that took the pid over is never signalled.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Whether `pid` is the holder that serves `broker` (the path derived from the state folder).
bool is_holder_process(uint32_t pid, const std::string& broker);
// Sends `sig` to that holder; false when `pid` is not (or no longer) it, or the signal failed.
bool signal_holder(uint32_t pid, const std::string& broker, int sig);

}  // namespace velmora
