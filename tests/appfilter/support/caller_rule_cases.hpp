// What a caller other than root may name in an application list, as one table: every surface
// that takes such a list from a caller (the daemon's `up` and `update-apps`, the control
// socket's `apply-apps`) is driven through it and must give the same verdict; root may name
// every entry. The cgroup root of these cases is a folder that holds kTopLevelCgroups.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace velmora::testing {

inline constexpr uint32_t kCallerUid = 4242;

inline const char* const kTopLevelCgroups[] = {"init.scope", "system.slice", "machine.slice"};

struct CallerRuleCase {
  const char* entry;
  bool user_may;  // a caller of kCallerUid may name it
};

inline const CallerRuleCase kCallerRuleCases[] = {
    // A single name that is no cgroup: an application name, resolved under the caller's slice,
    // never the top-level cgroup that root may make of that name later.
    {"vmt-absent.slice", true},
    {"vmt-not-running-app", true},  // a program that is not running: kept as a name
    {"init.scope", false},          // top-level cgroups that exist
    {"machine.slice", false},
    {"system.slice/cron.service", false},
    {"user.slice/user-4242x.slice/a.scope", false},  // look-alikes of the caller's slice
    {"user.slice/user-42420.slice", false},
    {"user.slice/user-4242.slice/../../system.slice", false},  // ".." out of the caller's slice
    {"user.slice/user-4242.slice/app.slice/../../user-1000.slice/x.scope", false},
    {"user.slice/user-4242.slice/app.slice/a.scope", true},
    {"user.slice/user-4242.slice", true},
};

// Makes the top-level cgroups of the cases below `root` (an existing folder).
inline void make_top_level_cgroups(const std::string& root) {
  for (const char* name : kTopLevelCgroups) ::mkdir((root + "/" + name).c_str(), 0755);
}

}  // namespace velmora::testing
