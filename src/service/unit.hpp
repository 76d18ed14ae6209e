// A profile service as text: the unit name a profile gets, the unit file that runs it, and what
// an installed unit file says about its service. Pure functions; service.cpp does the I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The executable every profile service runs, and where the services keep their files.
inline constexpr std::string_view kServiceExecutable = "/usr/local/libexec/velmora";
inline constexpr std::string_view kServiceProfilesDir = "/etc/velmora/profiles";

// The stem of a profile name: letters, digits, "-", "." and "_" kept, every other character
// "-", dashes trimmed at both ends; "profile" when nothing or only dots remain.
std::string service_unit_stem(std::string_view name);
// "velmora-{stem}.service".
std::string service_unit_name(std::string_view stem);

// The unit name of a profile, refusing what must never become one: a name that cannot be
// written into a unit (control characters, a backslash) and a name whose stem is "netd" (that
// unit is the daemon's). Throws.
std::string checked_service_unit(std::string_view profile_name);

// What a profile service's unit file is made of.
struct ServiceUnit {
  std::string profile_name;  // shown in Description=
  std::string profile_copy;  // the profile that `up` reads: --profile-file
  std::string user;          // the account ssh runs as: --run-as
};

// The unit file. Throws when the profile name or the user name cannot be written into it.
std::string service_unit_text(const ServiceUnit& unit);

// What list and update-all read back from an installed unit file.
struct InstalledService {
  std::string unit;     // the file's name: velmora-home.service
  std::string name;     // the profile copy's file stem, else the profile text, else "-"
  std::string profile;  // the word after --profile-file; empty when there is none
  std::string user;     // the word after --run-as; "-" when there is none
  // The profile name that Description= records (install writes it); none in a unit without one.
  std::optional<std::string> described;

  bool operator==(const InstalledService&) const = default;
};

// Whether a file of the unit folder is a profile service: "velmora-*.service" but not the
// daemon's unit.
bool is_profile_service_unit(std::string_view file_name);

// Reads a unit file's text into its record.
InstalledService parse_installed_unit(std::string unit, std::string_view text);

// The word after the first word equal to `key`, words split at white space; none when `key` is
// missing or last.
std::optional<std::string> word_after(std::string_view text, std::string_view key);

// One line of the list table: five columns, the first four padded to 36, 18, 12 and 9.
std::string service_table_row(std::string_view unit, std::string_view profile, std::string_view user,
                              std::string_view enabled, std::string_view active);

}  // namespace velmora
