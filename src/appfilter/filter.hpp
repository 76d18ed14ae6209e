// The per-application filter: an nftables table that marks the packets of sockets in selected
// cgroup v2 paths, a policy rule per family that looks marked packets up in a routing table of
// the filter, and that table's routes.
//
//   allow (routing mode local):   marked packets take the tunnel's routes in table 5356;
//                                 everything else keeps the host's routes.
//   deny  (global, exclude_apps): marked packets take copies of the host's own routes in table
//                                 5357; everything else takes the tunnel.
//
// The table, the marks, the routing tables and the rule preferences are names of the whole
// network namespace: one live filter owns them at a time (appfilter/ownership.hpp), and the
// purge of leftovers never touches a live owner's filter.
//
// Every ruleset is loaded as one `nft -f -` transaction that adds, deletes and re-adds the table
// with its chain and rules: a reload never leaves a moment without the marks, and a failing load
// leaves the previous rules in force.
//
// Everything here blocks while `nft` or `ip` runs; from a coroutine, run it through offload.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appfilter/ownership.hpp"
#include "common/net.hpp"
#include "appfilter/cgroup_path.hpp"
#include "config/modes.hpp"
#include "routes/operations.hpp"
#include "routes/plan.hpp"
#include "routes/route_guard.hpp"

namespace velmora {

// The filter's fixed names.
inline constexpr const char* kFilterTable = "velmora";  // nftables table of family inet
inline constexpr uint32_t kAllowMark = 0x5356;          // packet mark, routing table and rule
inline constexpr uint32_t kAllowTable = 5356;           // preference of allow mode
inline constexpr uint32_t kAllowPref = 5356;
inline constexpr uint32_t kDenyMark = 0x5357;           // the same for deny mode
inline constexpr uint32_t kDenyTable = 5357;
inline constexpr uint32_t kDenyPref = 5357;
// Asked only which route the host takes to the outside; nothing is ever sent there.
inline constexpr const char* kProbeV4 = "1.1.1.1";
inline constexpr const char* kProbeV6 = "2606:4700:4700::1111";

// One cgroup found for an application name, with its id when the rules were last loaded.
struct FoundCgroup {
  CgroupPath cgroup;
  uint64_t id = 0;

  bool operator==(const FoundCgroup&) const = default;
};

// The configured cgroups and, at the same positions, the id each had when last seen to exist;
// the configured application names (words) and the cgroups they stood for at that time.
struct FilterCgroups {
  std::vector<CgroupPath> selected;
  std::vector<std::optional<uint64_t>> ids;
  std::vector<std::string> words;
  std::vector<FoundCgroup> found;

  bool operator==(const FilterCgroups&) const = default;
};

// Whose processes an application name stands for: the cgroups of the running processes of
// `uid` with that name (find_user_app_cgroups: for a uid other than 0 only those within its
// user slice). Without a uid a name stands for nothing.
struct WordScope {
  std::optional<uint32_t> uid;
  std::string proc_root = "/proc";
};

// The state a filter shares with its watcher thread and its updaters. Lock order: `rules`
// first, then `cgroups_mu`, which is held only to copy or replace `cgroups`.
struct FilterShared {
  std::mutex rules;  // serialises every change of the nftables table and the policy rules
  std::mutex cgroups_mu;
  FilterCgroups cgroups;
  std::string cgroup_root;  // "/sys/fs/cgroup"
  WordScope words;
  uint32_t mark = 0;
  bool removed = false;  // under `rules`: the filter is gone, nothing may load a ruleset again

  FilterCgroups snapshot();
};

// The cgroup v2 mount the filter reads; tests point it elsewhere. Set it before any filter
// exists.
void set_cgroup_root(std::string root);
std::string cgroup_root();
// The program run for `nft` ("nft", looked up in PATH).
void set_nft_program(std::string program);
std::string nft_program();


// The id of a cgroup: "cgroup.id" in its folder, else the folder's inode number; none when the
// folder does not exist.
std::optional<uint64_t> read_cgroup_id(const std::string& root, const std::string& path);

struct PresentCgroups {
  std::vector<CgroupPath> present;
  std::vector<std::optional<uint64_t>> ids;
};
PresentCgroups split_present_cgroups(const std::string& root,
                                     const std::vector<CgroupPath>& cgroups);

// An application list split the filter's way: an entry that names a cgroup path (with "/", or a
// top-level cgroup that exists, is_top_level_cgroup) goes to `selected`, any other to `words`;
// each once. Errors of parse_cgroup_path.
struct FilterEntries {
  std::vector<CgroupPath> selected;
  std::vector<std::string> words;
};
FilterEntries split_filter_entries(const std::string& root, const std::vector<std::string>& texts);

// The cgroups the words stand for now (WordScope), each once, leaving out those in `selected`
// and those that do not exist.
std::vector<FoundCgroup> find_word_cgroups(const std::string& root, const WordScope& scope,
                                           const std::vector<std::string>& words,
                                           const std::vector<CgroupPath>& selected);

// What one load selects: the present configured cgroups, then the found ones.
std::vector<CgroupPath> loaded_cgroups(const PresentCgroups& present,
                                       const std::vector<FoundCgroup>& found);

// The text of one load: the table added, deleted and added again, its output chain and one mark
// rule per present cgroup, each line ending with a line feed.
std::string build_nft_script(const std::vector<CgroupPath>& present, uint32_t mark);
// Loads that text with `nft -f -`. Errors: "run nft (required for application filtering)",
// "write nft rules", "nft failed: {}".
void load_nft_ruleset(const std::vector<CgroupPath>& present, uint32_t mark);
// Loads any script with `nft -f -`. Errors: `start_context` over the start failure, "write nft
// rules", "nft failed: {}".
void run_nft_script(const std::string& script, std::string_view start_context);
// `nft delete table inet velmora`; the outcome is ignored.
void delete_nft_table();

// "[-6] rule ACTION pref P fwmark 0xMARK lookup TABLE".
ArgList build_ip_rule_args(std::string_view action, uint32_t mark, uint32_t table, uint32_t pref,
                           bool ipv6);
// Errors: "run ip rule add", "ip {}: {}".
void add_mark_rule(uint32_t mark, uint32_t table, uint32_t pref, bool ipv6);
void delete_mark_rule(uint32_t mark, uint32_t table, uint32_t pref, bool ipv6);
void flush_route_table(uint32_t table, bool ipv6);

// What install_app_filter needs of the run.
struct AppFilterSettings {
  std::vector<std::string> cgroups;  // Config.filter_cgroups
  std::string tun;
  std::vector<IpAddr> server_v4;
  std::vector<IpAddr> server_v6;
  RoutePlan plan;
  Ipv6Mode ipv6 = Ipv6Mode::off;  // settled: on, off or block
  AppsMode mode = AppsMode::off;
  WordScope words;  // whose applications the list's names stand for
};

// A filter in place. Removing it (also its destruction) deletes the nftables table and the
// policy rules under the rule lock, then gives up the namespace's filter names; the routes of
// its table belong to the run's RouteGuard.
class AppFilter {
 public:
  AppFilter(std::shared_ptr<FilterShared> shared, FilterOwnership ownership, AppsMode mode,
            uint32_t table, uint32_t pref, bool ipv6);
  AppFilter(const AppFilter&) = delete;
  AppFilter& operator=(const AppFilter&) = delete;
  ~AppFilter();

  AppsMode mode() const { return mode_; }
  uint32_t mark() const { return shared_->mark; }
  uint32_t table() const { return table_; }
  uint32_t pref() const { return pref_; }
  bool ipv6() const { return ipv6_; }
  const std::shared_ptr<FilterShared>& shared() const { return shared_; }
  FilterCgroups cgroups() const { return shared_->snapshot(); }

  // Replaces the list while the tunnel runs. A list that fails to load leaves the previous one
  // in force: Error "cannot update the running app filter (previous rules restored)" over the
  // load's error. A path named twice counts once. Returns the number of selected paths.
  size_t update(const std::vector<std::string>& cgroups);
  // Never fails; a second call does nothing.
  void remove() noexcept;

 private:
  std::shared_ptr<FilterShared> shared_;
  FilterOwnership ownership_;
  AppsMode mode_;
  uint32_t table_, pref_;
  bool ipv6_;
};

// None with apps mode off (nothing is run). Otherwise takes the namespace's filter names, purges
// leftovers and installs the filter; routes of its table go into `guard`. A failed installation
// purges once more and leaves no table and no policy rule. The SSH server's bypass routes made
// in its table (allow mode) are appended to `kept`, when given, for the run's keeper.
std::shared_ptr<AppFilter> install_app_filter(const AppFilterSettings& settings,
                                              RouteGuard& guard,
                                              std::vector<KeptRoute>* kept = nullptr);
inline void update_app_filter(AppFilter& filter, const std::vector<std::string>& cgroups) {
  filter.update(cgroups);
}
inline void remove_app_filter(AppFilter& filter) { filter.remove(); }

// Removes the table, the rules and the routing tables of both modes, ignoring every failure,
// without asking who owns them (purge_app_filter, appfilter/purge.hpp, asks first).
void purge_filter_names();

// "allow" or "deny".
std::string_view filter_mode_word(AppsMode mode);

}  // namespace velmora
