// `apply-apps`: finds the control socket of the running tunnel, sends it the new list and says
// what the tunnel made of it. `run` asks it to confirm an application's cgroup before start.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Candidates: `socket` alone when given; else control.sock in `state_dir` (when given), in the
// default state root and in /run/velmora. A socket whose server is neither root nor this user
// is not used. Returns "applied {} cgroup(s) to the running {} ({})". Errors: "cannot reach a
// running velmora control socket ({}); ...", "send update to {}", "read reply from {}", the
// reply's own error text, "unknown error".
std::string request_app_list_update(const std::optional<std::string>& socket,
                                    const std::optional<std::string>& state_dir,
                                    const std::string& list, const std::vector<std::string>& values);

// Asks the tunnel behind `socket` to load its rules again now and to confirm that they cover
// `cgroup` (the cgroup of an application that waits to start). Returns once confirmed. Errors:
// those of request_app_list_update ("send sync to {}"), the reply's own error text.
void confirm_app_cgroup(const std::string& socket, const std::string& cgroup);

}  // namespace velmora
