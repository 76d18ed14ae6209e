// A cgroup path as the filter takes it: trimmed, checked against the characters its ruleset
// can hold, and counted in components.
#pragma once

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

}  // namespace velmora
