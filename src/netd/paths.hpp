// Where the daemon and its client find each other and the daemon keeps its records. The places
// are fixed for a real host; tests point them into a folder of their own before any thread
// uses them (no environment variable can move them: the daemon runs as root).
#pragma once

#include <string>

namespace velmora {

struct NetdPaths {
  std::string socket = "/run/velmora/netd.sock";
  std::string runtime_dir = "/run/velmora";
  // Root's own records of the open session (the route journal, the resolver backup), so that
  // a daemon that was killed is cleaned up after by the next one.
  std::string records_dir = "/run/velmora/netd";
  std::string uid_file = "/etc/velmora/netd.uid";
  std::string version_file = "/etc/velmora/netd.version";
  std::string cgroup_root = "/sys/fs/cgroup";
};

void set_netd_paths(NetdPaths paths);
const NetdPaths& netd_paths();

// netd_paths().socket.
std::string netd_socket_path();

}  // namespace velmora
