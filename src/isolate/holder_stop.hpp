// Stopping the namespace holder of an instance from another process (`down`, `run`, the clean-up
// after a crashed run): only the process that holds the holder's lock is ever signalled, and
// what the holder leaves in the state folder goes with it.
#pragma once

#include <optional>
#include <string>

#include "state/lock.hpp"

namespace velmora {

// How long a holder gets after each signal, and whether SIGKILL follows SIGTERM.
struct HolderStop {
  int checks;  // lock checks 100 ms apart after a signal; 0: none
  bool kill;   // SIGKILL when the holder still holds its lock after the checks
};
// `down`: a holder that ignores SIGTERM is left running (its files go all the same).
inline constexpr HolderStop kDownHolderStop{50, false};
// `down --all`, for each temporary tunnel.
inline constexpr HolderStop kTemporaryHolderStop{50, true};
// `run`, for the temporary tunnel it started.
inline constexpr HolderStop kRunHolderStop{20, true};
// `run`, for the holder of a crashed run: SIGTERM, no waiting.
inline constexpr HolderStop kCrashedHolderStop{0, false};

// Removes what an ended holder of `instance` leaves under `state_dir`: its broker socket, its
// private files (both derived from the state folder and the instance, never from a record) and
// its lock file once nobody holds it. Never fails.
void remove_holder_leftovers(const std::string& state_dir,
                             const std::optional<std::string>& instance) noexcept;

// Sends SIGTERM to the process that holds the holder's lock of `instance` under `state_dir`
// (only while it holds it), waits and kills as `how` says, then removes what it leaves
// (remove_holder_leftovers). A holder we may not signal keeps all of it.
// Blocking (up to twice `how.checks` times 100 ms); from a coroutine run it through offload.
// Returns what SIGTERM found.
SignalOutcome stop_holder(const std::string& state_dir, const std::optional<std::string>& instance,
                          HolderStop how);

}  // namespace velmora
