#include "instance/control.hpp"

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
#include "common/error.hpp"
#include "config/config.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "dns/dns.hpp"
#include "routes/offload.hpp"
#include "routes/route_guard.hpp"
#include "common/private_files.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {
constexpr std::string_view kTarget = "velmora";

struct ProcStat {
  std::string comm;
  char state = '?';
  uint64_t start_ticks = 0;
};

std::optional<std::string> read_small(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::optional<ProcStat> read_proc_stat(uint32_t pid) {
  auto text = read_small(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  auto open = text->find('(');
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat st;
  st.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // After the name: state is field 3 of the file, the start time field 22.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  st.state = fields[0][0];
  st.start_ticks = std::strtoull(fields[19].c_str(), nullptr, 10);
  return st;
}

std::optional<uint64_t> boot_time() {
  auto text = read_small("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

std::string own_comm() {
  auto st = read_proc_stat(static_cast<uint32_t>(::getpid()));
  return st ? st->comm : "";
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool velmora_executable(uint32_t pid, const ProcStat& st) {
  const std::string link = fmt::format("/proc/{}/exe", pid);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n >= 0) {
    std::string target(buf, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
      target.resize(target.size() - deleted.size());
    if (file_name(target) == "velmora") return true;
    return same_file(link, "/proc/self/exe");
  }
  // Another user's process: its executable is hidden, its name is not.
  if (errno == EACCES || errno == EPERM) return st.comm == "velmora" || st.comm == own_comm();
  return false;
}

bool gone_or_zombie(uint32_t pid) {
  if (!is_pid_alive(pid)) return true;
  auto st = read_proc_stat(pid);
  return st && (st->state == 'Z' || st->state == 'X');
}

// Suspends only the calling coroutine; its executor goes on with other work meanwhile.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// At most 50 checks 100 ms apart; true when the process is gone.
asio::awaitable<bool> wait_gone(uint32_t pid) {
  for (int i = 0; i < 50; ++i) {
    const bool gone = pid == 0 || gone_or_zombie(pid);
    if (gone) co_return true;
    co_await sleep_ms(100);
  }
  co_return pid == 0 || gone_or_zombie(pid);
}

void print(std::ostream& out, const std::string& line) {
  out << line << "\n";
  // Flushed per line so that a "stopping" message is visible during the seconds of waiting that
  // can follow it.
  out.flush();
}

std::optional<State> load_quiet(const std::string& root) {
  try {
    return load_state_from_root(root);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Compares the text of the paths only: empty and "." parts are dropped, so "/run//velmora/./"
// equals "/run/velmora". Links and ".." are not resolved, and the leading slash is compared apart
// from the parts, so "run/velmora" differs from "/run/velmora".
bool same_path(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& p) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : p) {
      if (c == '/') {
        if (!cur.empty() && cur != ".") parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    return std::make_pair(!p.empty() && p[0] == '/', parts);
  };
  return norm(a) == norm(b);
}

// As root, for a record whose process is gone: its DNS override, then what the run recorded.
void clean_up_stale(const State& s, const StateLocation& loc) {
  if (s.dns) {
    try {
      restore_dns(*s.dns);
    } catch (const Error& e) {
      log::warn("velmora::dns", "DNS restore failed: {:#}", e);
    }
  }
  recover_leftovers(loc);
}
}  // namespace

HostView HostView::current() {
  HostView h;
  // Only the user id is read from the system; the paths keep the defaults of the struct.
  h.euid = ::geteuid();
  return h;
}

bool is_pid_alive(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto st = read_proc_stat(pid);
  return !(st && (st->state == 'Z' || st->state == 'X'));
}

bool is_dangerous_pid(uint32_t pid) {
  return pid == 0 || pid == 1 || pid > static_cast<uint32_t>(INT32_MAX) ||
         pid == static_cast<uint32_t>(::getpid());
}

bool is_recorded_process(uint32_t pid, uint64_t started) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  auto st = read_proc_stat(pid);
  if (!st || !velmora_executable(pid, *st)) return false;
  if (started == 0) return true;
  auto boot = boot_time();
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return true;
  uint64_t began = *boot + st->start_ticks / static_cast<uint64_t>(ticks);
  // One second of slack for the rounding of the boot time.
  return began <= started + 1;
}

bool is_tunnel_alive(uint32_t pid, uint64_t started) {
  return !is_dangerous_pid(pid) && is_pid_alive(pid) && is_recorded_process(pid, started);
}

void recover_leftovers(const StateLocation& loc) {
  replay_route_journal(build_route_journal_path(loc.root, loc.instance));
  restore_leftover_dns(loc.root);
}

void ensure_not_running(const StateLocation& loc, const HostView& host) {
  const bool root = host.euid == 0;
  if (loc.instance) {
    auto s = load_state_file(build_state_path(loc.root, loc.instance));
    if (s && is_tunnel_alive(*s)) {
      throw Error(fmt::format("temporary tunnel {} is already running (pid {})", *loc.instance, s->pid));
    }
    if (s) {
      if (root) clean_up_stale(*s, loc);
      remove_state_file(loc);
    } else if (root) {
      recover_leftovers(loc);
    }
    return;
  }
  auto s = load_state_file(build_state_path(loc.root, std::nullopt));
  if (s && is_tunnel_alive(*s)) {
    throw Error(fmt::format("already running (pid {}, tun {})", s->pid, s->tun));
  }
  if (s) {
    if (root) clean_up_stale(*s, loc);
    remove_state_file(loc);
  } else if (root) {
    recover_leftovers(loc);
  }
  if (!root) {
    auto r = load_quiet(host.root_state_root);
    if (r && is_tunnel_alive(*r)) {
      throw Error(fmt::format(
          "already running as root (pid {}, tun {}); stop it with 'sudo velmora down' first",
          r->pid, r->tun));
    }
  }
}

asio::awaitable<void> stop_pid(uint32_t pid) {
  if (is_dangerous_pid(pid)) co_return;
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0 && errno != ESRCH) {
    throw_os_error(
        fmt::format("stop pid {} (try 'sudo velmora down' or wait for the owner)", pid));
  }
  const bool gone = co_await wait_gone(pid);
  if (gone) co_return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

asio::awaitable<void> stop_instance(State s) {
  if (is_tunnel_alive(s)) co_await stop_pid(s.pid);
  if (s.isolate) {
    if (is_tunnel_alive(s.isolate->holder_pid, s.started)) {
      // The holder's failure is ignored: stop_pid fails only when SIGTERM is refused.
      if (::kill(static_cast<pid_t>(s.isolate->holder_pid), SIGTERM) == 0) {
        const bool gone = co_await wait_gone(s.isolate->holder_pid);
        if (!gone) ::kill(static_cast<pid_t>(s.isolate->holder_pid), SIGKILL);
      }
    }
    ::unlink(s.isolate->socket.c_str());
  }
}

std::vector<std::string> list_state_roots(const std::string& dir,
                                          const std::string& root_state_root) {
  std::vector<std::string> out{dir};
  // Without this test a caller whose own folder is root's would see each temporary tunnel twice.
  if (!same_path(dir, root_state_root)) out.push_back(root_state_root);
  return out;
}

asio::awaitable<void> stop_temporary_tunnels(StateLocation loc, std::ostream& out,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                             HostView host) {
  // Named locals and plain loops: no temporaries or structured bindings live across a co_await.
  const std::vector<std::string> roots = list_state_roots(loc.root, host.root_state_root);
  for (size_t r = 0; r < roots.size(); ++r) {
    const std::vector<std::pair<std::string, State>> found = list_instances(roots[r]);
    for (size_t i = 0; i < found.size(); ++i) {
      const std::string& path = found[i].first;
      const State& s = found[i].second;
      const std::string name = instance_name(path);
      print(out, fmt::format("{} {} (pid {}, tun {})", tr("stopping temporary tunnel"), name, s.pid,
                             s.tun));
      std::optional<Error> failure;
      try {
        co_await stop_instance(s);
      } catch (const Error& e) {
        failure = e;
      }
      if (failure)
        log::warn(kTarget, "cannot stop temporary tunnel {}: {:#}", name, *failure);
      else
        ::unlink(path.c_str());
    }
  }
}

std::optional<State> find_running_state(const HostView& host) {
  auto s = load_state_from_root(locate_state_root());
  if (s) return s;
  if (host.euid != 0) return load_state_from_root(host.root_state_root);
  return std::nullopt;
}

std::optional<RunningFilter> load_running_filter(const HostView& host) {
  auto s = find_running_state(host);
  if (!s || !is_tunnel_alive(*s)) return std::nullopt;
  RunningFilter f;
  f.pid = s->pid;
  if (s->filter) {
    std::string word = ascii_lower(trim(s->filter->mode));
    if (word == "off")
      f.apps_mode = AppsMode::off;
    else if (word == "allow")
      f.apps_mode = AppsMode::allow;
    else if (word == "deny")
      f.apps_mode = AppsMode::deny;
    else
      throw Error(fmt::format("{}: expected off, allow or deny", word));
    f.cgroups = s->filter->cgroups;
  }
  return f;
}

void report_status(const StateLocation& loc, std::ostream& out, const HostView& host) {
  auto s = load_state_file(build_state_path(loc.root, loc.instance));
  if (!s && host.euid != 0) s = load_state_from_root(host.root_state_root);
  if (!s) {
    print(out, std::string(list_instances(loc.root).empty()
                               ? tr("velmora is not running")
                               : tr("velmora is not running (temporary tunnels: 'velmora down --all')")));
  } else {
    print(out, fmt::format("pid={} tun={} started={} running={} mode={} dns={} privilege={} "
                           "profile={} ready={}",
                           s->pid, s->tun, s->started, is_tunnel_alive(*s), s->mode.value_or("-"),
                           s->dns ? s->dns->method : "off", s->privilege.value_or("root"),
                           s->profile.value_or("-"), s->ready));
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
                             instance_name(path), t.pid, t.tun, is_tunnel_alive(t), t.ready,
                             t.isolate ? t.isolate->socket : "-"));
    }
  }
}

asio::awaitable<void> run_down(StateLocation loc, bool all, std::ostream& out,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                               HostView host) {
  const bool root = host.euid == 0;
  auto purge = [] { purge_app_filter(); };
  auto recover = [loc] { recover_leftovers(loc); };
  if (root) co_await offload(purge);
  if (all) co_await stop_temporary_tunnels(loc, out, host);

  auto s = load_state_file(build_state_path(loc.root, loc.instance));
  if (!s) {
    if (!root) {
      auto r = load_quiet(host.root_state_root);
      if (r && is_tunnel_alive(*r)) {
        throw Error(fmt::format("{} (pid {}, tun {}); {}", tr("a root instance is running"), r->pid,
                                r->tun, tr("use 'sudo velmora down'")));
      }
    } else {
      co_await offload(recover);
    }
    print(out, std::string(tr("velmora is not running")));
    co_return;
  }

  print(out, fmt::format("{} {} (tun {}, {} {})", tr("stopping pid"), s->pid, s->tun,
                         tr("privilege"), s->privilege.value_or("root")));
  if (is_tunnel_alive(*s)) {
    if (::kill(static_cast<pid_t>(s->pid), SIGTERM) != 0 && errno == EPERM) {
      throw Error(fmt::format("{} {}", tr("need root to stop pid"), s->pid));
    }
    const bool gone = co_await wait_gone(s->pid);
    if (!gone) ::kill(static_cast<pid_t>(s->pid), SIGKILL);
  }
  if (s->isolate) {
    const uint32_t holder = s->isolate->holder_pid;
    if (is_tunnel_alive(holder, s->started)) {
      ::kill(static_cast<pid_t>(holder), SIGTERM);
      co_await wait_gone(holder);
    }
    ::unlink(s->isolate->socket.c_str());
  }
  if (s->privilege == std::optional<std::string>("helper")) {
    const std::string dev = join_path(host.sys_class_net, s->tun);
    for (int i = 0; i < 50; ++i) {
      struct stat st {};
      if (::stat(dev.c_str(), &st) != 0) break;
      co_await sleep_ms(100);
    }
  }
  if (root) {
    co_await offload(purge);
    if (s->dns) {
      auto restore = [dns = *s->dns] { restore_dns(dns); };
      co_await offload(restore);
    }
    co_await offload(recover);
  } else if (s->dns && (!s->privilege || *s->privilege == "root")) {
    log::warn(kTarget,
              "DNS state belongs to a root instance; run this command through sudo to restore it");
  }
  remove_state_file(loc);
}

void ensure_not_running(const Config& config) { ensure_not_running(state_location(config)); }

void report_status(const Config& config) { report_status(state_location(config), std::cout); }

asio::awaitable<void> run_down(Config config, bool all) {
  const StateLocation loc = state_location(config);
  const HostView host = HostView::current();
  // The coroutine keeps a reference to the stream across its waits; std::cout lives long enough
  // for that.
  co_await run_down(loc, all, std::cout, host);
}

asio::awaitable<void> stop_temporary_tunnels(Config config) {
  const StateLocation loc = state_location(config);
  const HostView host = HostView::current();
  co_await stop_temporary_tunnels(loc, std::cout, host);
}

}  // namespace velmora
