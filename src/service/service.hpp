// The `service` command: a `global` profile becomes a systemd system service that runs `up` as
// root from boot on, acting for a named user. Install, update-all and uninstall need root and
// re-run this executable through sudo otherwise; list works for anyone.
//
// A service is three files: the executable /usr/local/libexec/velmora (shared by all), the
// profile's copy in /etc/velmora/profiles and its unit in /etc/systemd/system, which is the only
// record of it: list and update-all read everything back from the unit's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/profile.hpp"
#include "config/profiles.hpp"
#include "config/user.hpp"
#include "service/unit.hpp"

namespace velmora {

// `service install`: the profile by name (in the profiles folder) or by file, the service user
// by name or uid (else the user who ran sudo).
void install_service(const std::optional<std::string>& profile,
                     const std::optional<std::string>& profile_file,
                     const std::optional<std::string>& profiles_dir,
                     const std::optional<std::string>& user);
// `service list`: the table of installed services with their enabled and active states.
void list_services();
// `service update-all`: the executable replaced, every unit rewritten and restarted when it
// runs; a unit that fails is reported and the others go on.
void update_all_services();
// `service uninstall NAME`: stops, disables and removes that service; succeeds whatever was
// installed.
void uninstall_service(const std::string& name);

// The pieces, in the order the commands use them.

// The profile's name and file. A file must exist ("profile file {} does not exist"); a name is
// resolved in the profiles folder ("no profiles in {}" when there is none and no name).
ProfilePath read_service_profile(const std::optional<std::string>& profile,
                                 const std::optional<std::string>& profile_file,
                                 const std::optional<std::string>& profiles_dir);
// Loads the profile; only mode "global" with a host qualifies.
Profile check_service_profile(const std::string& name, const std::string& path);
// Copies the running executable to /usr/local/libexec/velmora.
void install_service_binary();
// Copies the profile (unless it is the copy already), writes the unit and reloads systemd.
// Refuses a unit that already serves a profile of another name.
void write_service_unit(const std::string& name, const std::string& profile_path,
                        const UserAccount& user);
// The profile services in `unit_dir`, sorted by unit name.
std::vector<InstalledService> list_installed_units(const std::string& unit_dir = "/etc/systemd/system");
// systemctl `verb` ("is-enabled", "is-active") of the unit, trimmed; "unknown" when it prints
// nothing or cannot run.
std::string query_unit_state(const std::string& verb, const std::string& unit);

}  // namespace velmora
