// A cgroup path as the filter takes it: trimmed, checked against the characters its ruleset
// can hold, and counted in components.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// One validated cgroup: its path below the cgroup v2 root and its number of components (the
// ancestor level that nftables compares).
struct CgroupPath {
  std::string path;
  unsigned level = 0;

  bool operator==(const CgroupPath&) const = default;
};

// Trims white space and "/" at both ends and checks the characters: letters, digits and
// ". _ - : @ \ /" only (the path goes verbatim into the ruleset), no empty, "." or ".."
// component. Errors: "app filter: empty cgroup path", "app filter: bad character {:?} in {}",
// "app filter: bad cgroup path {}".
CgroupPath parse_cgroup_path(std::string_view text);

// Whether an entry of an application list names a cgroup directly under the cgroup root that
// exists: a top-level cgroup. Any other entry without "/" is an application name (a word),
// resolved to the cgroups of the user's running processes of that name, never a top-level
// cgroup, not even one that appears later.
bool is_top_level_cgroup(std::string_view entry, const std::string& cgroup_root);

// The one rule for what a caller may name in an application list (the daemon's requests and
// the control socket alike). Root (uid 0) may name anything. For any other uid, judged as the
// filter reads the entry (parse_cgroup_path): an empty entry names nothing; a path (with "/")
// must be "user.slice/user-{uid}.slice" or lie below it, with no "." or ".." component and no
// character the filter refuses; a single name must not be a top-level cgroup
// (is_top_level_cgroup): it is a word, which the filter resolves under the caller's slice only.
bool caller_may_name(std::string_view entry, uint32_t uid, const std::string& cgroup_root);

}  // namespace velmora
