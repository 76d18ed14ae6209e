// The profiles directory: one "{name}.toml" per profile and an optional plain file "default"
// whose first line names the default profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"

namespace velmora {

// `dir` (the --profiles-dir value) exactly as given, else default_profiles_dir().
std::string profiles_dir_or_default(const std::optional<std::string>& dir);

// "$XDG_CONFIG_HOME/velmora/profiles" (when set and not empty), else
// "$HOME/.config/velmora/profiles" (when set, even empty), else ".velmora/profiles".
std::string default_profiles_dir(const EnvLookup& env = host_getenv);

// Letters, digits, "-", "." and "_" only; not empty, "." or "..". Throws
// "invalid profile name {}".
void check_profile_name(std::string_view name);

// The names of the "*.toml" entries of `dir`, sorted by bytes; empty when it cannot be read.
std::vector<std::string> list_profiles(const std::string& dir);

// The trimmed first line of "{dir}/default"; "default" when it is missing, unreadable, not
// UTF-8 or blank. Not checked.
std::string default_profile_name(const std::string& dir);

struct ProfilePath {
  std::string name;
  std::string path;

  bool operator==(const ProfilePath&) const = default;
};

// With a name: that profile's file, which must exist. Without: none when the directory holds
// no profile, else the default profile's file, which must exist. Throws
// "invalid profile name {}", "profile {} not found at {} (available: {})" or
// "default profile {} not found at {} (available: {})".
std::optional<ProfilePath> resolve_profile_path(const std::string& dir,
                                                const std::optional<std::string>& name);

// Joins two path parts with one "/" unless the first is empty or already ends in "/".
std::string join_profile_path(std::string_view a, std::string_view b);

}  // namespace velmora
