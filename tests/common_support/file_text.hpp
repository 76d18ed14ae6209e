// A whole file as text, for what a test looks at (logs, /proc, a run's records): "" when it
// cannot be read.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace velmora::testing {

inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velmora::testing
