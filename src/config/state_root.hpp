// Where the state files of running tunnels live by default, and the user's own runtime folder.
//
// A folder of an ordinary user is never made under a name that others can guess in a shared
// sticky folder such as /tmp: whoever makes that name first owns it, and every later run of the
// user would be refused it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

inline constexpr const char* kRootStateRoot = "/run/velmora";

// The user's runtime folder: $XDG_RUNTIME_DIR when it is set, not empty, and a real folder (not
// a symbolic link) of `euid` with mode 0700; else none.
std::optional<std::string> user_runtime_dir(
    uint32_t euid, const std::function<std::optional<std::string>(const char*)>& env);

// The default state root: "/run/velmora" for root; else "velmora" in the user's runtime folder;
// else the user's own folder "velmora-{euid}.XXXXXX" in $TMPDIR (or "/tmp"): the one there that
// belongs to `euid` with mode 0700 (the first by name when there are several), made with
// mkdtemp when there is none. Error "create a state folder in {tmp}" when none can be made.
std::string locate_state_root();
std::string locate_state_root(uint32_t euid,
                              const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace velmora
