// Where the state files of running tunnels live by default.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

inline constexpr const char* kRootStateRoot = "/run/velmora";

// The default state root: "/run/velmora" for root; else $XDG_RUNTIME_DIR/velmora when that is
// set and not empty; else $TMPDIR (or "/tmp")/velmora-{euid}. Creates nothing.
std::string locate_state_root();
std::string locate_state_root(uint32_t euid,
                              const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace velmora
