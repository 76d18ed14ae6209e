// The `apps` report of a running isolate tunnel: the processes inside its network namespace.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "config/user.hpp"
#include "state/state.hpp"

namespace velmora {

struct NamespaceAppEntry {
  std::string name;
  uint32_t pid = 0;
  uint32_t uid = 0;
  bool operator==(const NamespaceAppEntry&) const = default;
};

// The processes under `proc_root` whose network namespace is the holder's, the holder itself
// left out, sorted by name and then pid. None when the holder's namespace cannot be read (then
// `holder_error` holds the system's text). Error "read {proc_root}" when the folder cannot be
// listed.
std::vector<NamespaceAppEntry> scan_namespace_apps(uint32_t holder_pid,
                                                   const std::optional<UserAccount>& user,
                                                   std::string& holder_error,
                                                   const std::string& proc_root = "/proc");

// Writes the report. `broker` is the socket path derived from the state folder.
void list_namespace_apps(const IsolateState& isolate, const std::string& broker, bool all,
                         const std::optional<UserAccount>& user, std::ostream& out,
                         const std::string& proc_root = "/proc");

}  // namespace velmora
