// Profiles the tests write.
#pragma once

#include <string>

namespace velmora::testing {

// `s` as a TOML basic string (the tests' paths and names hold no quote or backslash).
inline std::string toml_text(const std::string& s) { return "\"" + s + "\""; }

}  // namespace velmora::testing
