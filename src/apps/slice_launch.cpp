#include "apps/slice_launch.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "apps/app_gate.hpp"
#include "common/error.hpp"
#include "common/strings.hpp"
#include "common/unique_fd.hpp"
#include "config/app_selection.hpp"
#include "proc/child.hpp"
#include "text/context.hpp"

namespace velmora {

namespace {

constexpr size_t kMaxWordBytes = 48;
constexpr const char* kSlice = "velmora.slice";

std::mutex g_gate_mu;
std::string g_gate_program;

// The program to start as the gate: this one unless set.
std::string gate_program() {
  {
    std::lock_guard lk(g_gate_mu);
    if (!g_gate_program.empty()) return g_gate_program;
  }
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("locate velmora", Error::os(ec.value()));
  return p.string();
}

// Signal 0 delivers nothing and just tests that the process exists; EPERM means that it exists
// under another user, such as root. Pid 0 is refused because kill would address the caller's own
// process group, and a value above INT32_MAX would turn negative and address other processes.
bool alive(uint32_t pid) {
  if (pid == 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void set_app_gate_program(std::string program) {
  std::lock_guard lk(g_gate_mu);
  g_gate_program = std::move(program);
}

std::string scope_app_word(std::string_view program) {
  std::string last;
  if (is_valid_utf8(program)) {
    // "/opt/tool/" becomes "tool", while "/" leaves nothing and ends as "app", as does a name that
    // is not UTF-8.
    std::string_view p = program;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    last = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }
  if (last.empty()) last = "app";
  std::string word = map_scope_word_chars(last);
  size_t a = word.find_first_not_of('-');
  if (a == std::string::npos) return "app";
  size_t b = word.find_last_not_of('-');
  word = word.substr(a, b - a + 1);
  if (word.size() > kMaxWordBytes) word.resize(kMaxWordBytes);
  return word;
}

std::string scope_unit_name(const SliceLaunch& launch) {
  return fmt::format("velmora-{}-{}", scope_app_word(launch.command.at(0)), launch.run_pid);
}

std::vector<std::string> build_slice_command(const SliceLaunch& launch) {
  std::vector<std::string> argv;
  if (launch.euid == 0 && launch.user.uid != 0) {
    for (const char* w : {"runuser", "-u"}) argv.emplace_back(w);
    argv.push_back(launch.user.name);
    for (const char* w : {"--", "env"}) argv.emplace_back(w);
    argv.push_back(fmt::format("XDG_RUNTIME_DIR=/run/user/{}", launch.user.uid));
    argv.push_back(fmt::format("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/{}/bus", launch.user.uid));
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SSH_AUTH_SOCK"}) {
      if (auto v = launch.getenv ? launch.getenv(name) : std::nullopt; v && is_valid_utf8(*v))
        argv.push_back(fmt::format("{}={}", name, *v));
    }
  }
  for (const char* w : {"systemd-run", "--user", "--scope", "--quiet"}) argv.emplace_back(w);
  argv.push_back(fmt::format("--slice={}", kSlice));
  argv.push_back(fmt::format("--unit={}", scope_unit_name(launch)));
  argv.push_back(fmt::format("--description=velmora: {}", join(launch.command, " ")));
  argv.emplace_back("--");
  if (launch.gate) {
    argv.emplace_back("env");
    argv.push_back(fmt::format("{}=3", kAppGateEnv));
    argv.push_back(*launch.gate);
  }
  argv.insert(argv.end(), launch.command.begin(), launch.command.end());
  return argv;
}

namespace {

// The gate's side channel: the cgroup line it sends once it is in its scope; none when it
// closed first (systemd-run failed before it could start the gate).
std::optional<std::string> read_gate_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    if (line.size() >= 4096) return std::nullopt;
    line.push_back(c);
  }
}

}  // namespace

int launch_in_tunnel_slice(const std::vector<std::string>& command, uint32_t tunnel_pid,
                           const std::function<void(const std::string& cgroup)>& confirm) {
  if (command.empty()) throw Error("usage: velmora run <program> [args...]");
  if (!alive(tunnel_pid)) throw Error("the tunnel exited before the application could start");
  SliceLaunch launch;
  launch.command = command;
  launch.user = target_user();
  launch.euid = ::geteuid();
  launch.run_pid = static_cast<uint32_t>(::getpid());
  launch.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  if (launch.euid == 0 && launch.user.uid != 0 && !is_command_in_path("runuser"))
    throw Error("run 'velmora run' as your desktop user, not root");
  std::fprintf(stderr, "velmora: launching %s in %s/%s.scope (tunnel pid %u)\n", command[0].c_str(),
               tunnel_slice_path(launch.user.uid).c_str(), scope_unit_name(launch).c_str(), tunnel_pid);
  UniqueFd ours, theirs;
  if (confirm) {
    launch.gate = gate_program();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw Error("make the gate's channel", Error::os(errno));
    ours = UniqueFd(pair[0]);
    theirs = UniqueFd(pair[1]);
  }
  std::vector<std::string> argv = build_slice_command(launch);
  proc::Command cmd{.program = argv[0]};
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.in = proc::Stdio::inherit;
  cmd.out = proc::Stdio::inherit;
  cmd.err = proc::Stdio::inherit;
  // The password of the tunnel's ssh never reaches an application.
  cmd.env_remove = {"ASKPASS_SECRET", "ASKPASS_MODE"};
  if (theirs.get() >= 0) cmd.fds.emplace_back(theirs.get(), 3);
  proc::ExitStatus st;
  std::optional<Error> refused;
  try {
    asio::io_context io;
    proc::Child child = proc::Child::spawn(io.get_executor(), cmd);
    if (confirm) {
      theirs.reset();
      // The gate is in its scope: the application starts once the tunnel covers that cgroup.
      if (auto cgroup = read_gate_line(ours.get())) {
        try {
          confirm(*cgroup);
          (void)!::write(ours.get(), "g", 1);
        } catch (const Error& e) {
          refused = Error(fmt::format("the tunnel could not take {} in before its start", command[0]), e);
        }
      }
      ours.reset();  // a gate still waiting gives up
    }
    st = child.wait_blocking();
  } catch (const Error& e) {
    Error cause = e.chain().size() > 1 ? Error(e.chain().back()) : e;
    throw Error(fmt::format("run systemd-run to place {} in the velmora slice", command[0]), cause);
  }
  if (refused) throw std::move(*refused);
  return st.signal != 0 ? 1 : st.code;
}

}  // namespace velmora
