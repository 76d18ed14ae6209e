// Reading the environment through a replaceable lookup, so that code which depends on it can be
// tested with a fake one.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velmora {

// The raw value of an environment variable, none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> host_getenv(const char* name);

}  // namespace velmora
