// A stand-in for the host's system folders and systemd, for the tests of installing the daemon
// and profile services. Header-only, so the test folders that need it include it by path.
//
// Made in the calling process, which must be single-threaded at that moment (a test's SetUp):
// the process moves into a private mount namespace in which /etc and /usr/local are overlays
// whose changes land in a tmpfs, and /run/velmora and /run/sudo are fresh tmpfs folders. The host
// never sees a file that the test or the code under test writes there; everything vanishes with
// the process. A recording `systemctl` stands first in PATH (also in sudo's secure_path, as
// /usr/local/sbin/systemctl): it appends each call to a log, fails the calls it is told to fail,
// and simulates socket activation of the installed daemon on "restart velmora-netd.socket".
#pragma once

#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proc/child.hpp"

namespace velmora::testing {

// Runs `program` with `args` in a session of its own (no terminal, so sudo cannot prompt), as
// `user` when given, with `env` set over the inherited environment; returns its status and
// output.
inline proc::Output run_program(const std::string& program, std::vector<std::string> args,
                                std::optional<proc::Credentials> user = std::nullopt,
                                std::vector<std::pair<std::string, std::string>> env = {}) {
  args.insert(args.begin(), program);
  args.insert(args.begin(), "-w");
  proc::Command cmd{.program = "/usr/bin/setsid", .args = std::move(args)};
  cmd.env_set = std::move(env);
  cmd.drop = user;
  cmd.cwd = "/";
  return proc::run_output_blocking(cmd);
}

class SystemStandIn {
 public:
  // Where the stand-in keeps its call log and settings (inside the /usr/local overlay).
  static constexpr const char* state_dir = "/usr/local/share/velmora-standin";

  SystemStandIn() {
    namespace fs = std::filesystem;
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
    // The scratch folder's mount point is the only thing made on the host; it is removed again.
    std::string tmpl = "/tmp/velmora-standin-XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    scratch_ = tmpl;
    if (::mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0755") != 0) fail("mount scratch tmpfs");
    // The host's own folders, to tell them from ours once the overlays hide them.
    host_etc_ = ::open("/etc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    host_local_ = ::open("/usr/local", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // /etc shows a copy of the host's taken now, so that the host's account locks (another test
    // adding an account there) never show through; our own changes land above it.
    const std::string etc_copy = scratch_ + "/etc-lower";
    // Files that other tests make and remove meanwhile may vanish under cp: not ours to keep.
    (void)std::system(("cp -a /etc " + etc_copy + " 2>/dev/null").c_str());
    if (!std::filesystem::exists(etc_copy + "/passwd")) fail("copy /etc");
    for (const char* lock : {"passwd.lock", "shadow.lock", "group.lock", "gshadow.lock", "subuid.lock",
                             "subgid.lock"})
      ::unlink((etc_copy + "/" + lock).c_str());
    overlay("/etc", "etc", etc_copy);
    overlay("/usr/local", "local");
    // Folders that velmora (as root) and sudo make on any host anyway; what goes into them
    // stays in the stand-in.
    for (const char* dir : {"/run/velmora", "/run/sudo"}) {
      if (::mkdir(dir, 0755) != 0 && errno != EEXIST) fail(std::string("mkdir ") + dir);
      if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) fail(std::string("mount tmpfs on ") + dir);
      mounted_.push_back(dir);
    }
    fs::create_directories(state_dir);
    fs::create_directories("/usr/local/sbin");
    write_file("/usr/local/sbin/systemctl", script(), 0755);
    write_file(std::string(state_dir) + "/calls", "", 0644);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ("/usr/local/sbin:" + std::string(path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  ~SystemStandIn() {
    stop_daemon();
    // A later stand-in in the same process starts from the host's folders again.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    ::close(host_etc_);
    ::close(host_local_);
    ::umount2(scratch_.c_str(), MNT_DETACH);
    ::rmdir(scratch_.c_str());
  }

  SystemStandIn(const SystemStandIn&) = delete;
  SystemStandIn& operator=(const SystemStandIn&) = delete;

  // The systemctl calls so far, one line each (the arguments joined by blanks), then forgets them.
  std::vector<std::string> take_calls() {
    std::string path = std::string(state_dir) + "/calls";
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    write_file(path, "", 0644);
    return lines;
  }

  // Makes "systemctl {args}" fail with `err` on standard error and exit status 1.
  void fail_call(const std::string& args, const std::string& err) {
    std::ofstream(std::string(state_dir) + "/fail", std::ios::app) << args << '\t' << err << '\n';
  }

  // What "systemctl {verb} {unit}" prints (exit status 0 for "enabled" and "active", else 1).
  void set_state(const std::string& verb, const std::string& unit, const std::string& text) {
    write_file(std::string(state_dir) + "/" + verb + "-" + unit, text, 0644);
  }

  // Whether "restart velmora-netd.socket" starts the daemon; otherwise the socket never appears.
  void activate_daemon(bool on) {
    if (on)
      ::unlink((std::string(state_dir) + "/no-daemon").c_str());
    else
      write_file(std::string(state_dir) + "/no-daemon", "", 0644);
  }

  // Whether the test serves /run/velmora/netd.sock itself: then "restart velmora-netd.socket"
  // is only recorded, and the test's own listener (a stand-in daemon) stays in place.
  void test_serves_socket(bool on) {
    if (on)
      write_file(std::string(state_dir) + "/test-socket", "", 0644);
    else
      ::unlink((std::string(state_dir) + "/test-socket").c_str());
  }

  // What the simulated daemon wrote.
  std::string daemon_log() const { return read(std::string(state_dir) + "/netd.log"); }

  // The files and folders that the code under test left in /etc, /usr/local and /run/velmora
  // (folders that the host has are not counted), besides the stand-in's own and those that
  // `keep` names.
  std::vector<std::string> files_left(const std::vector<std::string>& keep = {}) const {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    auto scan = [&](const std::string& root, const std::string& shown, int host_dir) {
      if (!fs::exists(root)) return;
      for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = shown + "/" + fs::relative(it->path(), root).string();
        if (rel.rfind("/usr/local/share/velmora-standin", 0) == 0 || rel == "/usr/local/share" ||
            rel == "/usr/local/sbin" || rel == "/usr/local/sbin/systemctl")
          continue;
        // Whiteouts (the stand-in's own, and those of files removed again) are no files.
        if (it->is_character_file()) continue;
        // A host folder that the overlay copied up to hold our files is the host's own.
        struct stat st {};
        if (host_dir >= 0 && it->is_directory() &&
            ::fstatat(host_dir, fs::relative(it->path(), root).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
          continue;
        bool kept = false;
        for (const std::string& k : keep) kept = kept || rel.rfind(k, 0) == 0;
        if (!kept) out.push_back(rel);
      }
    };
    scan(scratch_ + "/etc-upper", "/etc", host_etc_);
    scan(scratch_ + "/local-upper", "/usr/local", host_local_);
    scan("/run/velmora", "/run/velmora", -1);
    return out;
  }

  // The host's own file under /etc (hidden by the overlay), "" when it has none.
  std::string host_etc_file(const std::string& rel) const {
    int fd = ::openat(host_etc_, rel.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  // Stops the simulated daemon, if one runs.
  void stop_daemon() {
    std::string pid_text = read(std::string(state_dir) + "/activator.pid");
    if (pid_text.empty()) return;
    pid_t pid = static_cast<pid_t>(std::atoi(pid_text.c_str()));
    if (pid > 0) ::kill(pid, SIGKILL);
    ::unlink((std::string(state_dir) + "/activator.pid").c_str());
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void write_file(const std::string& path, const std::string& text, mode_t mode) {
    { std::ofstream(path, std::ios::trunc) << text; }
    ::chmod(path.c_str(), mode);
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error("system stand-in: " + what + ": " + std::strerror(errno));
  }

  // An overlay over `dir` whose changes land in the scratch tmpfs; `lower` is what it shows
  // beneath them (the folder itself by default).
  void overlay(const std::string& dir, const std::string& name, std::string lower = "") {
    if (lower.empty()) lower = dir;
    std::string upper = scratch_ + "/" + name + "-upper", work = scratch_ + "/" + name + "-work";
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    std::string opts = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) fail("overlay on " + dir);
    mounted_.push_back(dir);
  }

  static std::string script() {
    return R"SH(#!/bin/bash
# systemctl stand-in for tests: records, fails on request, simulates the daemon's socket.
state=/usr/local/share/velmora-standin
echo "$*" >> "$state/calls"
if [ -f "$state/fail" ]; then
  while IFS=$'\t' read -r args err; do
    if [ "$args" = "$*" ]; then echo "$err" >&2; exit 1; fi
  done < "$state/fail"
fi
# As systemd stops a unit: SIGTERM, then wait for the daemon to finish (it releases its session
# first), SIGKILL only past the stop time-out.
stop_daemon() {
  [ -f "$state/activator.pid" ] || return 0
  pid=$(cat "$state/activator.pid")
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null
  rm -f "$state/activator.pid"
}
stop_socket() {
  stop_daemon
  rm -f /run/velmora/netd.sock
}
case "$1" in
  is-enabled|is-active)
    f="$state/$1-$2"
    [ -f "$f" ] || exit 1
    cat "$f"; echo
    case "$(cat "$f")" in enabled|active) exit 0 ;; *) exit 1 ;; esac ;;
  restart)
    if [ "$2" = velmora-netd.socket ]; then
      [ -f "$state/test-socket" ] && exit 0
      stop_socket
      [ -f "$state/no-daemon" ] && exit 0
      mkdir -p /run/velmora
      setsid systemd-socket-activate -l /run/velmora/netd.sock /usr/local/libexec/velmora-netd netd serve \
        </dev/null >>"$state/netd.log" 2>&1 &
      echo $! > "$state/activator.pid"
      for i in $(seq 100); do [ -S /run/velmora/netd.sock ] && break; sleep 0.05; done
      chmod 0666 /run/velmora/netd.sock 2>/dev/null
    fi ;;
  disable)
    if [ "$2" = --now ] && [ "$3" = velmora-netd.socket ]; then stop_socket; fi ;;
  stop)
    if [ "$2" = velmora-netd.service ]; then stop_daemon; fi ;;
esac
exit 0
)SH";
  }

  std::string scratch_;
  int host_etc_ = -1, host_local_ = -1;
  std::vector<std::string> mounted_;
};

// An account that exists only inside the stand-in (its lines are in the /etc overlay), with a
// sudo rule that lets it run anything as root without a password when asked for.
class StandInUser {
 public:
  explicit StandInUser(bool may_sudo) : name_("vsvc" + std::to_string(::getpid()) + "x" + std::to_string(next())) {
    // Written straight into the overlay's account files (useradd would also touch files
    // outside /etc, and several tests may add accounts at once).
    std::string passwd = SystemStandIn::read("/etc/passwd");
    uid_ = 61000 + static_cast<uint32_t>(::getpid() % 3000) * 4 + static_cast<uint32_t>(next_uid());
    while (passwd.find(":" + std::to_string(uid_) + ":") != std::string::npos) ++uid_;
    gid_ = uid_;
    append("/etc/passwd", fmt_line({name_, "x", std::to_string(uid_), std::to_string(gid_), "", "/nonexistent", "/bin/sh"}));
    append("/etc/group", fmt_line({name_, "x", std::to_string(gid_), ""}));
    append("/etc/shadow", name_ + ":*:19000:0:99999:7:::\n");
    if (may_sudo) {
      std::string rule = "/etc/sudoers.d/" + name_;
      SystemStandIn::write_file(rule, name_ + " ALL=(root) NOPASSWD: ALL\n", 0440);
    }
  }
  ~StandInUser() {
    ::unlink(("/etc/sudoers.d/" + name_).c_str());
    for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow"}) {
      std::stringstream in(SystemStandIn::read(file));
      std::string kept;
      for (std::string line; std::getline(in, line);)
        if (line.rfind(name_ + ":", 0) != 0) kept += line + "\n";
      std::ofstream(file, std::ios::trunc) << kept;
    }
  }
  StandInUser(const StandInUser&) = delete;
  StandInUser& operator=(const StandInUser&) = delete;

  const std::string& name() const { return name_; }
  uint32_t uid() const { return uid_; }
  proc::Credentials credentials() const { return {uid_, gid_}; }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"USER", name_}, {"LOGNAME", name_}, {"HOME", "/nonexistent"}};
  }

 private:
  static std::string fmt_line(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? ":" : "") + fields[i];
    return out + "\n";
  }
  static void append(const std::string& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line;
  }
  static int next_uid() {
    static int n = 0;
    return n++;
  }
  static int next() {
    static int n = 0;
    return n++;
  }
  std::string name_;
  uint32_t uid_ = 0, gid_ = 0;
};

}  // namespace velmora::testing
