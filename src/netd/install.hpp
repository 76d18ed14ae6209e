// Getting the daemon velmora-netd onto the host and off it again: whether the installed one is
// current, installing or updating it (as root at once, else through sudo), its removal, and the
// one way the program runs systemctl.
//
// All of these block the calling thread until every file is written and every child has ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "config/user.hpp"

namespace velmora {

// Where the installation lives. `host()` is the real host; tests point it elsewhere.
struct NetdInstallPaths {
  std::string executable;    // /usr/local/libexec/velmora-netd
  std::string config_dir;    // /etc/velmora
  std::string uid_file;      // /etc/velmora/netd.uid
  std::string version_file;  // /etc/velmora/netd.version
  std::string unit_dir;      // /etc/systemd/system
  std::string socket;        // /run/velmora/netd.sock

  static NetdInstallPaths host();
};

// True when the executable exists, the version file holds this program's version (white space
// around it ignored) and the socket exists. Never fails.
bool is_netd_current(const NetdInstallPaths& paths = NetdInstallPaths::host());

// Installs or updates the daemon when it is not current; nothing when it is.
void ensure_netd_installed();
// Reinstalls the daemon whatever its state (it reported another protocol version).
void update_netd();
// As root: install_netd at once. Otherwise sudo re-runs this executable with "netd install",
// unless a user other than root could change that executable (then the error names the
// command to run by hand); afterwards the daemon must be current.
void install_netd_with_sudo();

// The user that the daemon serves besides root: `user` (a name or decimal uid) when given, else
// SUDO_USER (not "root"), PKEXEC_UID, SUDO_UID (decimal, not 0), the first that names an
// account. Throws "unknown user {:?}" for a given user without account, and "cannot determine
// the user to allow; run 'sudo velmora netd install --user NAME'" when no rule yields one.
UserAccount choose_netd_user(const std::optional<std::string>& user, const EnvLookup& env,
                             const std::string& passwd_path = "/etc/passwd");

// `netd install`: as root only ("netd install must run as root"). Installs the executable, the
// uid and version files and both units, then has systemd (re)start the socket and waits for it.
void install_netd(const std::optional<std::string>& user);

// `netd uninstall`: as root, stops and removes everything install_netd wrote, ignoring every
// failure, and prints "velmora-netd removed"; otherwise re-runs itself through sudo or pkexec.
void uninstall_netd();

// Runs systemctl with `args` (standard input empty, output captured). Failures: "run systemctl
// {args}" when it cannot start, "systemctl {args}: {trimmed standard error}" when it fails.
void run_systemctl(const std::vector<std::string>& args);

}  // namespace velmora
