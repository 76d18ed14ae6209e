/*
 * Holds the process's one set of paths, created with the defaults on first use and replaced
 * without locking.
 */
#include "netd/paths.hpp"

namespace velmora {

namespace {
NetdPaths& current() {
  static NetdPaths paths;
  return paths;
}
}  // namespace

void set_netd_paths(NetdPaths paths) { current() = std::move(paths); }
const NetdPaths& netd_paths() { return current(); }
std::string netd_socket_path() { return current().socket; }

}  // namespace velmora
