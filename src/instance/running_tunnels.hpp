// What other invocations do with the state files of running tunnels: decide whether the tunnel
// a record describes still runs, refuse a second tunnel of the same instance, stop tunnels
// (`down`), report them (`status`) and clear up after a tunnel that was killed.
//
// A tunnel runs exactly while its process holds the instance lock (state/lock.hpp); neither the
// recorded pid nor any clock decides it, and only the lock's holder is ever signalled. What a
// dead run left behind (its route journal, its DNS override, its ssh control folder) is cleared
// only by a process that holds that instance's lock itself, and only for that instance.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/modes.hpp"
#include "state/lock.hpp"
#include "state/state.hpp"

namespace velmora {

// The facts of the host that these operations depend on; tests replace them.
struct HostView {
  uint32_t euid = 0;
  std::string root_state_root = kRootStateRoot;
  std::string sys_class_net = "/sys/class/net";
  std::string cgroup_root = "/sys/fs/cgroup";
  std::string control_base = "/run/velmora";  // root's ssh control folders: {base}/{pid}

  static HostView current();
};

// A process id is alive when it is not 0, fits pid_t, and signal 0 reaches it or is refused
// only for permission (a zombie counts as gone).
bool is_pid_alive(uint32_t pid);
// 0, 1, our own pid and anything above INT32_MAX.
bool is_dangerous_pid(uint32_t pid);

// The tunnel of `loc` runs: its instance lock is held.
bool is_instance_alive(const StateLocation& loc);
// The same for the tunnel of a listed state file (its lock lies beside it).
bool is_state_file_alive(const std::string& state_file);

// Takes the instance lock of `loc`, which the caller holds until its last undo: refuses a second
// tunnel of the same instance while the first holds it, and (for an ordinary user) while root's
// default tunnel runs. A record left by a dead run is removed; as root, after undoing what that
// run left (DNS from the record, the route journal, a leftover resolv.conf override, its ssh
// control folder). As root the state folder must be one that only root can change. Blocking
// (may run `ip`); call through offload from a coroutine.
[[nodiscard]] RunLock ensure_not_running(const StateLocation& loc,
                                         const HostView& host = HostView::current());
[[nodiscard]] RunLock ensure_not_running(const Config& config);

// As root, with the instance lock of `loc` held by the caller (`lock`): undoes what a dead run
// of `loc` left behind; `record` is its state file when one is left, else the pid the lock file
// held names the run (one killed before it wrote its record). A DNS restore that fails is
// returned as the error; everything else is logged. Blocking.
void clean_up_dead_run(const StateLocation& loc, const std::optional<State>& record,
                       const RunLock& lock, const HostView& host = HostView::current());

// Stops the process that holds the lock on `lock_path`: SIGTERM, up to 50 checks 100 ms apart,
// then SIGKILL and up to 50 more checks until the lock is free. `pid` is the recorded pid, for
// messages. Error "stop pid {} (try 'sudo velmora down' or wait for the owner)" when the holder
// may not be signalled.
asio::awaitable<void> stop_lock_holder(std::string lock_path, uint32_t pid);

// The folder, then "/run/velmora" unless it is the same folder.
std::vector<std::string> list_state_roots(const std::string& dir,
                                          const std::string& root_state_root = kRootStateRoot);

// Stops every temporary tunnel under the state roots; prints one line per tunnel. Never fails.
asio::awaitable<void> stop_temporary_tunnels(StateLocation loc, std::ostream& out,
                                             HostView host = HostView::current());

// The record of the default state root (and, for an ordinary user, root's) with its location.
struct FoundState {
  StateLocation location;
  State state;
};
std::optional<FoundState> find_running_state(const HostView& host = HostView::current());

struct RunningFilter {
  uint32_t pid = 0;
  AppsMode apps_mode = AppsMode::off;
  std::vector<std::string> cgroups;
};
std::optional<RunningFilter> load_running_filter(const HostView& host = HostView::current());

// The `status` report. Only read or parse errors of state files end it.
void report_status(const StateLocation& loc, std::ostream& out,
                   const HostView& host = HostView::current());
// The same for the run's Config, on standard output.
void report_status(const Config& config);

// The `down` command after its configuration is loaded: stops the tunnel of `loc` (and with
// `all` the temporary tunnels), restores its DNS as root and removes its state file.
asio::awaitable<void> run_down(StateLocation loc, bool all, std::ostream& out,
                               HostView host = HostView::current());
// The same for the Config that `down` loaded, on standard output.
asio::awaitable<void> run_down(Config config, bool all);
asio::awaitable<void> stop_temporary_tunnels(Config config);

}  // namespace velmora
