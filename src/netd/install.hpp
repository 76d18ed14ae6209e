// The installed daemon: whether it is current, and its installation, update and removal.
//
// The client calls ensure_netd_installed before it builds its transport and update_netd when
// the daemon does not answer or speaks another protocol version.
#pragma once

#include <optional>
#include <string>

namespace velmora {

// Nothing when "/etc/velmora/netd.version" holds the program's version; otherwise the daemon
// is installed or updated first.
void ensure_netd_installed();

// Installs the running executable as the daemon again and restarts it.
void update_netd();

// `netd install [--user USER]` (root only) and `netd uninstall`.
void install_netd(const std::optional<std::string>& user);
void uninstall_netd();

// Whether the installed version file holds the program's version.
bool netd_installed_current();

}  // namespace velmora
