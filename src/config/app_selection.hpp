// Application selection: turns the entries of include_apps and exclude_apps (program names,
// slice aliases, cgroup paths) into cgroup v2 paths of the target user, and decides from the
// routing mode which list the application filter uses and how.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.hpp"
#include "config/modes.hpp"

namespace velmora {

// Where the scan looks and where warnings go; `host()` is the running system for the target
// user.
struct AppsSystem {
  std::string proc_root = "/proc";
  std::string cgroup_root = "/sys/fs/cgroup";
  uint32_t uid = 0;
  // Receives each warning line without its newline; the host writes it to standard error.
  std::function<void(std::string_view)> warn;

  static AppsSystem host();
};

struct AppsSelection {
  std::vector<std::string> filter_cgroups;
  std::vector<IpNet> routes;
  std::vector<IpNet> exclude_routes;
  std::vector<std::string> exclude_cgroups;
  RoutingMode mode = RoutingMode::isolate;
  AppsMode apps_mode = AppsMode::off;

  bool operator==(const AppsSelection&) const = default;
};

struct AppEntries {
  AppsMode mode = AppsMode::off;
  std::vector<std::string> cgroups;

  bool operator==(const AppEntries&) const = default;
};

// "user.slice/user-{uid}.slice/user@{uid}.service/velmora.slice".
std::string tunnel_slice_path(uint32_t uid);

// "user.slice/user-{uid}.slice": the slice every cgroup of that user's own lies in.
// Inline, so that the daemon's request checks (and their fuzzer) need nothing else of this file.
inline std::string user_slice_path(uint32_t uid) {
  return "user.slice/user-" + std::to_string(uid) + ".slice";
}
// Whether `path` (without "/" at either end) is that slice or lies below it.
inline bool within_user_slice(std::string_view path, uint32_t uid) {
  const std::string slice = user_slice_path(uid);
  return path == slice ||
         (path.size() > slice.size() && path.starts_with(slice) && path[slice.size()] == '/');
}

// Trims white space, then "/" at both ends; the alias words vpn, @vpn, velmora, @velmora give
// the tunnel slice path, app, apps, @app, @apps the application slice path; anything else is
// returned trimmed.
std::string resolve_slice_alias(std::string_view word, uint32_t uid);

// Resolves entries for the target user: a text with "/" is a cgroup path, a text naming a
// directory directly under the cgroup root is one too, any other is a program name replaced by
// the cgroups of its running processes (find_user_app_cgroups; kept as written, with a warning,
// when none runs there).
// Duplicates dropped. allow puts the tunnel slice first when it is missing; deny throws
// "exclude_apps must contain at least one application or cgroup" for an empty result.
AppEntries resolve_app_entries(AppsMode mode, const std::vector<std::string>& entries);
AppEntries resolve_app_entries(AppsMode mode, const std::vector<std::string>& entries,
                               const AppsSystem& sys);

// The cgroups of the processes of `uid` whose comm, exe or program argument is `name`, in
// /proc order, each once.
std::vector<std::string> find_app_cgroups(std::string_view name, const AppsSystem& sys);
// What an application name stands for: find_app_cgroups, keeping for a uid other than 0 only
// the cgroups within that user's slice (a process of the user elsewhere shares its cgroup with
// others). Resolution at `up`, at the control socket and in the filter's watcher.
std::vector<std::string> find_user_app_cgroups(std::string_view name, const AppsSystem& sys);

// The cgroup v2 path of a process, without "/" at either end; none for the root cgroup or when
// the file cannot be read.
std::optional<std::string> read_proc_cgroup(uint32_t pid, const std::string& proc_root = "/proc");
// The same from the text of a cgroup file.
std::optional<std::string> parse_proc_cgroup(std::string_view text);

// local: include list, allow; global with an exclude list: exclude list, deny; else off.
AppsSelection resolve_apps_selection(RoutingMode mode, std::vector<IpNet> routes,
                                     std::vector<IpNet> exclude_routes,
                                     const std::vector<std::string>& exclude_apps,
                                     const std::vector<std::string>& include_apps);
AppsSelection resolve_apps_selection(RoutingMode mode, std::vector<IpNet> routes,
                                     std::vector<IpNet> exclude_routes,
                                     const std::vector<std::string>& exclude_apps,
                                     const std::vector<std::string>& include_apps,
                                     const AppsSystem& sys);

// Each character (not byte) kept when it is an ASCII letter or digit or one of "-.:_"
// (scope words) or "-._" (unit names); any other becomes one "-".
std::string map_scope_word_chars(std::string_view text);
std::string map_unit_name_chars(std::string_view text);

}  // namespace velmora
