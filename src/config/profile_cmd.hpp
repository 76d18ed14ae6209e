// The `profile` command: `profile list` shows the profiles of the profiles directory with the
// default one marked; `profile show` prints one profile file byte for byte, or only its path.
// It only reads.
#pragma once

#include <optional>
#include <string>

namespace velmora {

struct ProfileCommandArgs;

// The report of `profile list`: the translated heading "profiles: {dir}", then each name with
// "* " before the default one and two blanks before the others, or "  (none)".
std::string profile_list_report(const std::optional<std::string>& profiles_dir);

// The report of `profile show`: with `path_only` the file's path and a newline; else
// "# profile {name}" and a newline, then the file exactly as stored. Throws the errors of the
// profile lookup, "no profiles in {dir}" (translated words) or the read error's own text.
std::string profile_show_report(const std::optional<std::string>& name,
                                const std::optional<std::string>& profiles_dir, bool path_only);

// Runs `profile list` or `profile show`, writing the report to standard output.
void run_profile_command(const ProfileCommandArgs& args);

}  // namespace velmora
