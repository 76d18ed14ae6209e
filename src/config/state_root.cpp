/*
 * Picks the default state directory from the effective user id and the environment; the overload
 * without arguments passes in those of the running process.
 */
#include "config/state_root.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/private_files.hpp"

namespace velmora {

std::string locate_state_root(uint32_t euid,
                              const std::function<std::optional<std::string>(const char*)>& env) {
  if (euid == 0) return kRootStateRoot;
  if (auto x = env("XDG_RUNTIME_DIR"); x && !x->empty()) return join_path(*x, "velmora");
  std::string tmp = env("TMPDIR").value_or("/tmp");
  // The id keeps users who share one temporary directory apart: 1000 gives "velmora-1000".
  return join_path(tmp, fmt::format("velmora-{}", euid));
}

std::string locate_state_root() {
  return locate_state_root(::geteuid(), [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace velmora
