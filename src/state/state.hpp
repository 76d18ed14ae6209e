// The state file of a running tunnel: who owns it, its TUN device, how DNS was overridden, its
// application filter and namespace holder, and whether it is ready.
//
// The default instance of a state root lives in "state.json"; named (temporary) instances in
// "instances/{name}.json". Files are replaced whole through a uniquely named temporary file and
// a rename; one lock in the process serialises writers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/state_root.hpp"

namespace velmora {

struct Config;

struct DnsState {
  std::string tun;
  std::string method;  // "resolvectl", "resolv.conf" or "helper"
  std::optional<std::string> backup;
  std::string server;  // the servers joined with ","
  std::optional<std::string> path;

  bool operator==(const DnsState&) const = default;
};

struct FilterState {
  std::string mode;  // "allow" or "deny"
  std::vector<std::string> cgroups;

  bool operator==(const FilterState&) const = default;
};

struct IsolateState {
  std::string socket;
  uint32_t holder_pid = 0;
  std::string tun;

  bool operator==(const IsolateState&) const = default;
};

struct State {
  uint32_t pid = 0;
  std::string tun;
  uint64_t started = 0;
  std::optional<DnsState> dns;
  std::optional<FilterState> filter;
  std::optional<IsolateState> isolate;
  std::optional<std::string> privilege;  // "root", "helper" or "isolate"
  std::optional<std::string> mode;       // "global", "local" or "isolate"
  std::optional<std::string> profile;
  bool ready = false;

  bool operator==(const State&) const = default;
};

// Where a run keeps its state file: the state root and the optional instance name
// (`Config.state_dir`, `Config.instance`).
struct StateLocation {
  std::string root;
  std::optional<std::string> instance;
};

// `Config.state_dir` and `Config.instance`.
StateLocation state_location(const Config& config);

std::string build_state_path(const std::string& root, const std::optional<std::string>& instance);
// The record of the run's route changes that a killed run leaves behind, beside its state file
// ("routes.undo", or "instances/{name}.undo").
std::string build_route_journal_path(const std::string& root,
                                     const std::optional<std::string>& instance);

// The folder of an instance's DNS backup and override record: the state root for the default
// instance, "instances/{name}.dns" for a named one, so that each instance restores only its own.
std::string build_dns_backup_dir(const std::string& root, const std::optional<std::string>& instance);

// As root, a state folder is used only when nobody but root can change it or what it holds:
// Error "unsafe state folder {root}: {why}; ..." otherwise (no file of another user can be in
// such a folder). Nothing for other users.
void check_state_root(const std::string& root);

// The words of `State.privilege`: who holds the run's host changes. A record without one is
// a root run's.
inline constexpr std::string_view kPrivilegeRoot = "root";        // the run itself, as root
// velmora-netd, for a user; also the `method` of the DNS override the daemon made, which the
// daemon undoes itself, nobody else.
inline constexpr std::string_view kPrivilegeDaemon = "helper";
inline constexpr std::string_view kPrivilegeIsolate = "isolate";  // none: an isolated run
// Whether the run's host changes are held by velmora-netd, or by the root run itself.
bool held_by_daemon(const State& s);
bool held_by_root_run(const State& s);

State new_state(std::string tun, std::optional<DnsState> dns, std::optional<FilterState> filter);
State with_privilege(State s, std::string privilege);
State with_mode(State s, std::string mode);
State with_profile(State s, std::optional<std::string> profile);
inline State clone_state(const State& s) { return s; }
inline std::optional<DnsState> clone_dns_state(const std::optional<DnsState>& d) { return d; }

// The file's text: pretty-printed JSON, members in order, absent members as null, no final
// newline. Error "path contains invalid UTF-8 characters" for a path member that is not UTF-8.
std::string serialize_state(const State& s);
// Throws Error with the reader's message (unknown, duplicate or missing keys, wrong types,
// numbers out of range, wrong array lengths).
State parse_state(std::string_view text);

// Writes the state file of `loc` (folders created with a private mode and checked). Errors:
// "create {}", "serialize state", "write {}", "rename {}".
void write_state(const State& s, const StateLocation& loc);
void write_state(const State& s, const Config& config);
// Loads the state file of `loc`, applies `change` and writes it back, under the same lock as
// write_state, so that two writers of one process never lose each other's change. False when
// there is no file (nothing is written). Errors: those of load_state_file and write_state.
bool update_state_file(const StateLocation& loc, const std::function<void(State&)>& change);
// Writes `ready` (whose `ready` is true); when the file already holds the record of the same
// run, only its `ready` changes, so that a change recorded since is kept.
void mark_state_ready(const State& ready, const StateLocation& loc);
// None when the file is missing or cannot be looked at; errors "read {}" and "parse {}".
std::optional<State> load_state_file(const std::string& path);
std::optional<State> load_state_from_root(const std::string& root);
// Deletes the state file of `loc`; errors are ignored.
void remove_state_file(const StateLocation& loc);
void remove_state_file(const Config& config);
// The named instances of a root, oldest first; never fails.
std::vector<std::pair<std::string, State>> list_instances(const std::string& root);
// The instance name of a listed path (file name without ".json"), "-" when not UTF-8.
std::string instance_name(const std::string& path);

}  // namespace velmora
