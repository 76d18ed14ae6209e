// What other invocations do with the state files of running tunnels: decide whether the process
// a record names is still that tunnel, refuse a second tunnel of the same instance, stop
// tunnels (`down`), report them (`status`) and clear up after a tunnel that was killed.
//
// A recorded process id is signalled only when it is safe and still ours: never 0, 1, our own
// pid or a number above INT32_MAX (as pid_t that would address a process group or every
// process), and only while /proc shows a velmora process that started no later than the record.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/modes.hpp"
#include "state/state.hpp"

namespace velmora {

// The facts of the host that these operations depend on; tests replace them.
struct HostView {
  uint32_t euid = 0;
  std::string root_state_root = kRootStateRoot;
  std::string sys_class_net = "/sys/class/net";
  std::string cgroup_root = "/sys/fs/cgroup";

  static HostView current();
};

// A process id is alive when it is not 0, fits pid_t, and signal 0 reaches it or is refused
// only for permission (a zombie counts as gone).
bool is_pid_alive(uint32_t pid);
// 0, 1, our own pid and anything above INT32_MAX.
bool is_dangerous_pid(uint32_t pid);
// The process is a velmora process (its executable is named velmora or is the program running
// this code) that started no later than `started` (seconds since 1970; 0: not checked).
bool is_recorded_process(uint32_t pid, uint64_t started);
// Alive, not dangerous and still the recorded process: the only pids we ever signal.
bool is_tunnel_alive(uint32_t pid, uint64_t started);
inline bool is_tunnel_alive(const State& s) { return is_tunnel_alive(s.pid, s.started); }

// Refuses a second tunnel of the same instance; a stale record is removed (as root, after
// undoing what its run left: DNS from the record, the route journal, a leftover resolv.conf
// override). Blocking (may run `ip`); call through offload from a coroutine.
void ensure_not_running(const StateLocation& loc, const HostView& host = HostView::current());
void ensure_not_running(const Config& config);

// As root: undoes what a killed run of `loc` left without a state file to say so (its route
// journal, a resolv.conf override still in place). Never fails; blocking.
void recover_leftovers(const StateLocation& loc);

// SIGTERM, then up to 50 checks 100 ms apart, then SIGKILL. The pid must have passed
// is_tunnel_alive. Error: "stop pid {} (try 'sudo velmora down' or wait for the owner)".
asio::awaitable<void> stop_pid(uint32_t pid);
// The process of the record and, for an isolate run, its namespace holder and broker socket.
asio::awaitable<void> stop_instance(State s);

// The folder, then "/run/velmora" unless it is the same folder.
std::vector<std::string> list_state_roots(const std::string& dir,
                                          const std::string& root_state_root = kRootStateRoot);

// Stops every temporary tunnel under the state roots; prints one line per tunnel. Never fails.
asio::awaitable<void> stop_temporary_tunnels(StateLocation loc, std::ostream& out,
                                             HostView host = HostView::current());

// The tunnel of the default state root (and, for an ordinary user, root's tunnel).
std::optional<State> find_running_state(const HostView& host = HostView::current());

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
