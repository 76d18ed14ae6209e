// `velmora apps` for the host: whether the host can filter applications, the list in force, and
// one row per cgroup v2 path that holds processes, named after its lowest process id, with
// whether the filter takes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/modes.hpp"
#include "config/user.hpp"

namespace velmora {

// Where the listing looks; `host()` is the running system.
struct AppsHost {
  std::string proc_root = "/proc";
  std::string cgroup_root = "/sys/fs/cgroup";
  uint32_t target_uid = 0;  // the uid of target_user()
  std::function<bool(std::string_view)> has_command;

  static AppsHost host();
};

struct CgroupScanEntry {
  std::string name;
  std::string cgroup;
  uint32_t pid = 0;
  uint32_t uid = 0;

  bool operator==(const CgroupScanEntry&) const = default;
};

// A text of at most 20 characters as it is, a longer one cut to 19 and "…".
std::string shorten_for_column(std::string_view text);
// Whether `path` equals a listed cgroup or lies below one.
bool cgroup_within(std::string_view path, const std::vector<std::string>& listed);
// One entry per cgroup, sorted by name, then pid.
std::vector<CgroupScanEntry> scan_cgroups(const std::string& proc_root);

// The report. Never fails.
void list_apps(AppsMode mode, const std::vector<std::string>& cgroups, bool all,
               const std::optional<UserAccount>& user, std::ostream& out,
               const AppsHost& host = AppsHost::host());

}  // namespace velmora
