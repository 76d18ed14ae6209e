#include "instance/running_tunnels.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "appfilter/purge.hpp"
#include "common/file.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "dns/dns.hpp"
#include "isolate/holder_stop.hpp"
#include "common/blocking_pool.hpp"
#include "routes/route_guard.hpp"
#include "common/private_files.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {
constexpr std::string_view kTarget = "velmora";

// The process state letter of /proc/{pid}/stat, '?' when it cannot be read.
char proc_state(uint32_t pid) {
  std::string text = try_read_file(fmt::format("/proc/{}/stat", pid)).value_or("");
  text = text.substr(0, text.find('\n'));
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return '?';
  return text[close + 2];
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// At most `rounds` checks 100 ms apart; true once nobody holds the lock.
asio::awaitable<bool> wait_lock_free(std::string lock_path, int rounds = 50) {
  for (int i = 0; i < rounds; ++i) {
    if (!is_lock_held(lock_path)) co_return true;
    co_await sleep_ms(100);
  }
  co_return !is_lock_held(lock_path);
}

void print(std::ostream& out, const std::string& line) {
  out << line << "\n";
  out.flush();
}

std::optional<State> load_quiet_file(const std::string& path) {
  try {
    return load_state_file(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<State> load_quiet(const std::string& root) {
  return load_quiet_file(build_state_path(root, std::nullopt));
}

bool fs_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

StateLocation location_of_instance_file(const std::string& root, const std::string& path) {
  return StateLocation{root, instance_name(path)};
}

// The holder's pid for messages: the lock's, else the record's.
uint32_t shown_pid(const std::string& lock_path, const std::optional<State>& s) {
  if (auto pid = lock_holder(lock_path); pid && *pid != 0) return *pid;
  return s ? s->pid : 0;
}

// The lock file that a dead run left (the kernel let go of its lock, the file stays): removed by
// taking and releasing the lock, which fails harmlessly while a run holds it or when the folder
// is not ours to change.
void clear_stale_lock(const std::string& lock_path) {
  if (!fs_exists(lock_path)) return;
  try {
    if (std::optional<RunLock> lock = RunLock::try_take(lock_path)) lock->release();
  } catch (const Error&) {
  }
}

// Makes the state folder of `loc` (and its "instances" folder for a named instance) and, as
// root, refuses one that anyone but root could change.
void prepare_state_folder(const StateLocation& loc) {
  if (::geteuid() == 0) {
    create_dirs(loc.root, private_dir_mode());
    check_state_root(loc.root);
  } else {
    ensure_private_dir(loc.root);
  }
  if (loc.instance) ensure_private_dir(join_path(loc.root, "instances"));
}
}  // namespace

HostView HostView::current() {
  HostView h;
  h.euid = ::geteuid();
  return h;
}

bool is_pid_alive(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const char st = proc_state(pid);
  return st != 'Z' && st != 'X';
}

bool is_dangerous_pid(uint32_t pid) {
  return pid == 0 || pid == 1 || pid > static_cast<uint32_t>(INT32_MAX) ||
         pid == static_cast<uint32_t>(::getpid());
}

bool is_instance_alive(const StateLocation& loc) { return is_lock_held(build_lock_path(loc)); }

bool is_state_file_alive(const std::string& state_file) {
  return is_lock_held(lock_path_of_state_file(state_file));
}

void recover_leftovers(const StateLocation& loc) {
  replay_route_journal(build_route_journal_path(loc.root, loc.instance));
  restore_leftover_dns(build_dns_backup_dir(loc.root, loc.instance));
}

void clean_up_dead_run(const StateLocation& loc, const std::optional<State>& record,
                       const RunLock& lock, const HostView& host) {
  std::optional<Error> dns_failure;
  if (record && record->dns) {
    try {
      restore_recorded_dns(*record->dns, build_dns_backup_dir(loc.root, loc.instance));
    } catch (const Error& e) {
      dns_failure = e;
    }
  }
  recover_leftovers(loc);
  // The run's ssh control folder, unless its pid now belongs to a live process (which may be a
  // tunnel of its own with a folder of that name).
  const uint32_t pid = record ? record->pid : lock.left_pid();
  if (!is_dangerous_pid(pid) && !is_pid_alive(pid)) {
    remove_tree(join_path(host.control_base, std::to_string(pid)));
  }
  if (dns_failure) throw std::move(*dns_failure);
}

RunLock ensure_not_running(const StateLocation& loc, const HostView& host) {
  const bool root = host.euid == 0;
  prepare_state_folder(loc);
  const std::string lock_path = build_lock_path(loc);
  const std::string state_path = build_state_path(loc.root, loc.instance);
  std::optional<RunLock> lock = RunLock::try_take(lock_path);
  if (!lock) {
    std::optional<State> s = load_quiet_file(state_path);
    const uint32_t pid = shown_pid(lock_path, s);
    if (loc.instance)
      throw Error(fmt::format("temporary tunnel {} is already running (pid {})", *loc.instance, pid));
    throw Error(fmt::format("already running (pid {}, tun {})", pid, s ? s->tun : "-"));
  }
  // Ours from here on: whatever the file says was left by a run that is gone.
  std::optional<State> s = load_state_file(state_path);
  if (root) {
    try {
      clean_up_dead_run(loc, s, *lock, host);
    } catch (const Error& e) {
      log::warn("velmora::dns", "DNS restore failed: {:#}", e);
    }
  }
  if (s) remove_state_file(loc);
  if (!root && !loc.instance) {
    const std::string root_lock = build_lock_path(host.root_state_root, std::nullopt);
    if (is_lock_held(root_lock)) {
      std::optional<State> r = load_quiet(host.root_state_root);
      throw Error(fmt::format(
          "already running as root (pid {}, tun {}); stop it with 'sudo velmora down' first",
          shown_pid(root_lock, r), r ? r->tun : "-"));
    }
  }
  return std::move(*lock);
}

namespace {

// A process that holds a lock we must not signal.
Error stop_denied(uint32_t pid) {
  return Error(fmt::format("stop pid {} (try 'sudo velmora down' or wait for the owner)", pid),
               Error::os(EPERM));
}

}  // namespace

asio::awaitable<void> stop_lock_holder(std::string lock_path, uint32_t pid) {
  const SignalOutcome sent = signal_lock_holder(lock_path, SIGTERM);
  if (sent == SignalOutcome::not_held) co_return;
  if (sent == SignalOutcome::denied) throw stop_denied(pid);
  if (co_await wait_lock_free(lock_path)) co_return;
  (void)signal_lock_holder(lock_path, SIGKILL);
  co_await wait_lock_free(lock_path);
}

std::vector<std::string> list_state_roots(const std::string& dir,
                                          const std::string& root_state_root) {
  std::vector<std::string> out{dir};
  if (!same_path(dir, root_state_root)) out.push_back(root_state_root);
  return out;
}

asio::awaitable<void> stop_temporary_tunnels(StateLocation loc, std::ostream& out, HostView host) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  // Named locals and plain loops: no temporaries or structured bindings live across a co_await.
  const std::vector<std::string> roots = list_state_roots(loc.root, host.root_state_root);
  for (size_t r = 0; r < roots.size(); ++r) {
    if (host.euid == 0) {
      try {
        check_state_root(roots[r]);
      } catch (const Error& e) {
        log::warn(kTarget, "{:#}", e);
        continue;
      }
    }
    const std::vector<std::pair<std::string, State>> found = list_instances(roots[r]);
    for (size_t i = 0; i < found.size(); ++i) {
      const std::string path = found[i].first;
      const State s = found[i].second;
      const std::string name = instance_name(path);
      print(out, fmt::format("{} {} (pid {}, tun {})", tr("stopping temporary tunnel"), name, s.pid,
                             s.tun));
      std::optional<Error> failure;
      try {
        co_await stop_lock_holder(lock_path_of_state_file(path), s.pid);
        if (s.isolate) {
          // Its namespace holder, through the holder's own lock.
          const std::string root_dir = roots[r];
          auto stop = [root_dir, name] { return stop_holder(root_dir, name, kTemporaryHolderStop); };
          if (co_await offload(stop) == SignalOutcome::denied) throw stop_denied(s.isolate->holder_pid);
        }
      } catch (const Error& e) {
        failure = e;
      }
      if (failure) {
        log::warn(kTarget, "cannot stop temporary tunnel {}: {:#}", name, *failure);
        continue;
      }
      const StateLocation instance = location_of_instance_file(roots[r], path);
      // The record goes only with the instance's lock in hand (a run that holds it started
      // after the stop and owns the file).
      std::optional<RunLock> lock;
      try {
        lock = RunLock::try_take(build_lock_path(instance));
      } catch (const Error& e) {
        if (host.euid == 0) log::warn(kTarget, "{:#}", e);
      }
      if (!lock) continue;
      if (host.euid == 0) {
        try {
          // What a killed tunnel left; one that stopped in order has removed its record itself.
          clean_up_dead_run(instance, load_quiet_file(path), *lock, host);
        } catch (const Error& e) {
          log::warn("velmora::dns", "DNS restore failed: {:#}", e);
        }
      }
      ::unlink(path.c_str());
    }
  }
}

std::optional<FoundState> find_running_state(const HostView& host) {
  StateLocation own{locate_state_root(), std::nullopt};
  if (auto s = load_state_from_root(own.root)) return FoundState{own, std::move(*s)};
  if (host.euid != 0) {
    StateLocation root{host.root_state_root, std::nullopt};
    if (auto s = load_state_from_root(root.root)) return FoundState{root, std::move(*s)};
  }
  return std::nullopt;
}

std::optional<RunningFilter> load_running_filter(const HostView& host) {
  auto found = find_running_state(host);
  if (!found || !is_instance_alive(found->location)) return std::nullopt;
  const State& s = found->state;
  RunningFilter f;
  f.pid = shown_pid(build_lock_path(found->location), s);
  if (s.filter) {
    std::string word = ascii_lower(trim(s.filter->mode));
    if (word == "off")
      f.apps_mode = AppsMode::off;
    else if (word == "allow")
      f.apps_mode = AppsMode::allow;
    else if (word == "deny")
      f.apps_mode = AppsMode::deny;
    else
      throw Error(fmt::format("{}: expected off, allow or deny", word));
    f.cgroups = s.filter->cgroups;
  }
  return f;
}

void report_status(const StateLocation& loc, std::ostream& out, const HostView& host) {
  if (host.euid == 0) check_state_root(loc.root);
  StateLocation shown = loc;
  auto s = load_state_file(build_state_path(loc.root, loc.instance));
  if (!s && host.euid != 0) {
    shown = StateLocation{host.root_state_root, std::nullopt};
    s = load_state_from_root(host.root_state_root);
  }
  if (!s) {
    print(out, std::string(list_instances(loc.root).empty()
                               ? tr("velmora is not running")
                               : tr("velmora is not running (temporary tunnels: 'velmora down --all')")));
  } else {
    print(out, fmt::format("pid={} tun={} started={} running={} mode={} dns={} privilege={} "
                           "profile={} ready={}",
                           s->pid, s->tun, s->started, is_instance_alive(shown),
                           s->mode.value_or("-"), s->dns ? s->dns->method : "off",
                           s->privilege.value_or("root"), s->profile.value_or("-"), s->ready));
    if (s->isolate) {
      print(out, fmt::format("isolate holder={} broker={}", s->isolate->holder_pid, s->isolate->socket));
    }
    if (s->filter) {
      if (s->isolate) {
        print(out, std::string(tr("apps=allow isolate (start apps with 'velmora run')")));
      } else {
        const auto& cg = s->filter->cgroups;
        std::vector<std::string> waiting;
        for (const auto& c : cg) {
          struct stat st {};
          bool active = !c.empty() && ::stat(join_path(host.cgroup_root, c).c_str(), &st) == 0 &&
                        S_ISDIR(st.st_mode);
          if (!active) waiting.push_back(c);
        }
        print(out, fmt::format("apps={} active={}/{} cgroups={}", s->filter->mode,
                               cg.size() - waiting.size(), cg.size(), cg.empty() ? "-" : join(cg, ",")));
        for (const auto& w : waiting) print(out, fmt::format("  {} {}", tr("waiting:"), w));
      }
    }
  }
  std::vector<std::pair<std::string, State>> temps;
  for (const auto& root : list_state_roots(loc.root, host.root_state_root)) {
    for (auto& e : list_instances(root)) temps.push_back(std::move(e));
  }
  if (!temps.empty()) {
    print(out, fmt::format("{} {}", tr("temporary tunnels:"), temps.size()));
    for (const auto& [path, t] : temps) {
      print(out, fmt::format("instance={} pid={} tun={} running={} ready={} broker={}",
                             instance_name(path), t.pid, t.tun, is_state_file_alive(path), t.ready,
                             t.isolate ? t.isolate->socket : "-"));
    }
  }
}

asio::awaitable<void> run_down(StateLocation loc, bool all, std::ostream& out, HostView host) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  const bool root = host.euid == 0;
  if (root) check_state_root(loc.root);
  auto purge = [] { purge_app_filter(); };
  if (root) co_await offload(purge);
  if (all) co_await stop_temporary_tunnels(loc, out, host);

  const std::string state_path = build_state_path(loc.root, loc.instance);
  const std::string lock_path = build_lock_path(loc);
  const std::optional<State> s = load_state_file(state_path);
  if (!s) {
    if (!root) {
      const std::string root_lock = build_lock_path(host.root_state_root, std::nullopt);
      if (is_lock_held(root_lock)) {
        const std::optional<State> r = load_quiet(host.root_state_root);
        throw Error(fmt::format("{} (pid {}, tun {}); {}", tr("a root instance is running"),
                                shown_pid(root_lock, r), r ? r->tun : "-",
                                tr("use 'sudo velmora down'")));
      }
      clear_stale_lock(lock_path);
    } else if (fs_exists(loc.root)) {
      // A run killed before it wrote its record may still have left routes and DNS.
      auto recover = [loc, host] {
        std::optional<RunLock> lock = RunLock::try_take(build_lock_path(loc));
        if (lock) clean_up_dead_run(loc, std::nullopt, *lock, host);
      };
      co_await offload(recover);
    }
    print(out, std::string(tr("velmora is not running")));
    co_return;
  }

  print(out, fmt::format("{} {} (tun {}, {} {})", tr("stopping pid"), s->pid, s->tun,
                         tr("privilege"), s->privilege.value_or("root")));
  const SignalOutcome sent = signal_lock_holder(lock_path, SIGTERM);
  if (sent == SignalOutcome::denied) {
    throw Error(fmt::format("{} {}", tr("need root to stop pid"), shown_pid(lock_path, s)));
  }
  if (sent == SignalOutcome::sent) {
    const bool gone = co_await wait_lock_free(lock_path);
    if (!gone) {
      (void)signal_lock_holder(lock_path, SIGKILL);
      if (!co_await wait_lock_free(lock_path))
        throw Error(fmt::format("pid {} did not stop", shown_pid(lock_path, s)));
    }
  }
  if (s->isolate) {
    auto stop = [loc] { return stop_holder(loc.root, loc.instance, kDownHolderStop); };
    (void)co_await offload(stop);
  }
  if (held_by_daemon(*s)) {
    const std::string dev = join_path(host.sys_class_net, s->tun);
    for (int i = 0; i < 50; ++i) {
      struct stat st {};
      if (::stat(dev.c_str(), &st) != 0) break;
      co_await sleep_ms(100);
    }
  }
  if (root) {
    co_await offload(purge);
    // The instance is ours now; a tunnel that stopped in order has undone its changes and
    // removed its record, so only what is still recorded is left to undo.
    auto clean = [loc, host, state_path] {
      std::optional<RunLock> lock = RunLock::try_take(build_lock_path(loc));
      if (!lock) {
        throw Error(fmt::format("another tunnel of this instance started meanwhile (pid {})",
                                shown_pid(build_lock_path(loc), std::nullopt)));
      }
      clean_up_dead_run(loc, load_state_file(state_path), *lock, host);
      remove_state_file(loc);
    };
    co_await offload(clean);
  } else {
    if (s->dns && held_by_root_run(*s)) {
      log::warn(kTarget,
                "DNS state belongs to a root instance; run this command through sudo to restore it");
    }
    // The record goes only with the lock in hand: a run that holds it now started after ours
    // stopped and owns the file. The lock file that a killed run left goes with the lock.
    std::optional<RunLock> lock = RunLock::try_take(lock_path);
    if (!lock) {
      throw Error(fmt::format("another tunnel of this instance started meanwhile (pid {})",
                              shown_pid(lock_path, std::nullopt)));
    }
    remove_state_file(loc);
  }
}

RunLock ensure_not_running(const Config& config) { return ensure_not_running(state_location(config)); }

void report_status(const Config& config) { report_status(state_location(config), std::cout); }

asio::awaitable<void> run_down(Config config, bool all) {
  const StateLocation loc = state_location(config);
  const HostView host = HostView::current();
  co_await run_down(loc, all, std::cout, host);
}

asio::awaitable<void> stop_temporary_tunnels(Config config) {
  const StateLocation loc = state_location(config);
  const HostView host = HostView::current();
  co_await stop_temporary_tunnels(loc, std::cout, host);
}

}  // namespace velmora
