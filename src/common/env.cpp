/*
 * Copies an environment value, keeping an empty one distinct from unset.
 */
#include "common/env.hpp"

#include <cstdlib>

namespace velmora {

std::optional<std::string> host_getenv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace velmora
