// Shell commands for the root tests that build network namespaces of their own. Header-only, so
// the test folders that need it include it by path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace velmora::testing {

// What `cmd` writes to its standard output ("" when it cannot be started).
inline std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "re");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs a setup command; one that fails throws "setup failed: {cmd}".
inline void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("setup failed: " + cmd);
}

}  // namespace velmora::testing
