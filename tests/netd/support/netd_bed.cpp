#include "netd/support/netd_bed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common_support/file_text.hpp"
#include "common_support/toml_text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora::testing {

namespace {

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// owner and mode change.
void write_owned(const std::string& path, const std::string& text, uid_t uid, gid_t gid, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("chown " + path);
}

// The caller owns the descriptor and closes it once the child has its copy. Appending keeps every
// write at the current end of the file.
int open_log(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
  return fd;
}

}  // namespace

NetdBed::NetdBed() : NetdBed(Options{}) {}
NetdBed::NetdBed(Options options)
    : bed_(TunnelBed::Options{.payload_bytes = 4u << 20}), options_(std::move(options)) {}

std::string NetdBed::velmora_slice() const {
  return fmt::format("user.slice/user-{}.slice/user@{}.service/velmora.slice", uid_, uid_);
}
NetdBed::~NetdBed() { stop(); }

void NetdBed::start() {
  // The server's resolver names the target's dnsmasq: a profile that leaves DNS to the server
  // then resolves through the tunnel. `ip netns exec` binds it when sshd starts.
  server_resolv_dir_ = "/etc/netns/" + ssh().server_ns();
  fs::create_directories(server_resolv_dir_);
  std::ofstream(server_resolv_dir_ + "/resolv.conf") << "nameserver " << kTargetIp << "\n";

  bed_.start();
  dir_ = ssh().dir();
  const std::string user = ssh().key_user();
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no user " + user);
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;

  // The user's own files: key, profile (only what a user would write), runtime folder.
  user_home_ = ssh().home_of(user);
  const std::string key = user_home_ + "/id_ed25519";
  write_owned(key, file_text(ssh().identity_file()), uid_, gid_, 0600);
  Config c = ssh().key_config();
  std::string args;
  for (const auto& a : c.ssh_args) args += (args.empty() ? "" : ", ") + toml_text(a);
  profile_ = user_home_ + "/velmora.toml";
  write_owned(profile_,
              fmt::format("host = {}\nidentity_file = {}\nssh_args = [{}]\nmode = {}\n",
                          toml_text(c.ssh_destination), toml_text(key), args,
                          toml_text(options_.mode)),
              uid_, gid_, 0644);
  xdg_ = dir_ + "/xdg";
  fs::create_directories(xdg_);
  if (::chown(xdg_.c_str(), uid_, gid_) != 0 || ::chmod(xdg_.c_str(), 0700) != 0)
    throw std::runtime_error("chown " + xdg_);
  up_log_ = dir_ + "/up-user.log";
  daemon_log_ = dir_ + "/netd.log";
  std::ofstream(daemon_log_).close();

  // /etc of the mount namespace: a copy of the host's with the daemon's installation records.
  // Other tests add and remove accounts meanwhile: a lock file that vanishes under cp is tried
  // again.
  for (int i = 0;; ++i) {
    fs::remove_all(dir_ + "/etc");
    proc::Output copied = run({"cp", "-a", "/etc", dir_ + "/etc"});
    if (copied.status.success()) break;
    if (i == 50) throw std::runtime_error("cp -a /etc: " + copied.err);
    std::this_thread::sleep_for(100ms);
  }
  fs::remove(dir_ + "/etc/resolv.conf");
  std::ofstream(dir_ + "/etc/resolv.conf").close();
  fs::create_directories(etc_velmora());
  fs::permissions(etc_velmora(), fs::perms(0755));
  std::ofstream(etc_velmora() + "/netd.uid") << uid_ << "\n";
  std::ofstream(etc_velmora() + "/netd.version") << "0.12.0\n";
  // The installed daemon, as `netd install` leaves it, in a layer over /usr/local.
  fs::create_directories(dir_ + "/usr-up/libexec");
  fs::create_directories(dir_ + "/usr-work");
  fs::copy_file(VELMORA_BIN, dir_ + "/usr-up/libexec/velmora-netd");
  fs::permissions(dir_ + "/usr-up/libexec/velmora-netd", fs::perms(0755));
  fs::create_directories(run_velmora());
  fs::permissions(dir_ + "/run", fs::perms(0755));
  fs::permissions(run_velmora(), fs::perms(0755));

  // The mount namespace, kept by a bind mount of its file in a private folder of the bed.
  fs::create_directories(mnt_dir());
  run_ok({"mount", "--bind", mnt_dir(), mnt_dir()});
  run_ok({"mount", "--make-private", mnt_dir()});
  mounted_ = true;
  std::ofstream(mnt_ns()).close();
  run_ok({"unshare", "--mount=" + mnt_ns(), "--propagation", "private", "true"});
  const std::string in_mnt = "--mount=" + mnt_ns();
  const std::string in_net = "--net=/run/netns/" + ssh().client_ns();
  run_ok({"nsenter", in_mnt, "--", "mount", "--bind", "/etc/netns/" + ssh().client_ns() + "/resolv.conf",
          dir_ + "/etc/resolv.conf"});
  run_ok({"nsenter", in_mnt, "--", "mount", "--rbind", dir_ + "/etc", "/etc"});
  run_ok({"nsenter", in_mnt, "--", "mount", "--bind", dir_ + "/run", "/run"});
  run_ok({"nsenter", in_mnt, "--", "mount", "-t", "overlay", "overlay", "-o",
          "lowerdir=/usr/local,upperdir=" + dir_ + "/usr-up,workdir=" + dir_ + "/usr-work",
          "/usr/local"});
  run_ok({"nsenter", in_mnt, in_net, "--", "mount", "-t", "sysfs", "sysfs", "/sys"});
  if (options_.cgroup2) {
    run_ok({"nsenter", in_mnt, "--", "mount", "-t", "cgroup2", "none", "/sys/fs/cgroup"});
    run_ok({"nsenter", in_mnt, "--", "mkdir", "-p", "/sys/fs/cgroup/" + velmora_slice()});
    run_ok({"ip", "-n", ssh().client_ns(), "route", "add", "default", "via", SshTestBed::server_ip});
  }

  // The socket unit's part: the listening socket, mode 0666.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socket_path().c_str(), sizeof sa.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::chmod(socket_path().c_str(), 0666) != 0)
    throw std::runtime_error("listen on " + socket_path());
  watching_ = true;
  watcher_ = std::thread([this] { watch_socket(); });
}

void NetdBed::stop() noexcept {
  // The watcher goes first, since it could start a new daemon after the old one was killed. The
  // exchange lets a second call, such as the destructor's, skip the join.
  if (watching_.exchange(false) && watcher_.joinable()) watcher_.join();
  if (up_) {
    up_->kill(SIGKILL);
    up_->wait_blocking();
    up_.reset();
  }
  {
    std::lock_guard lock(daemon_mutex_);
    if (daemon_) {
      daemon_->kill(SIGKILL);
      daemon_->wait_blocking();
      daemon_.reset();
    }
  }
  // Closed only now that the watcher no longer polls it.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (mounted_ && options_.cgroup2) {
    // The cgroup tree outlives the mount: the folders made for the run go, deepest first.
    std::string path = velmora_slice();
    for (;;) {
      run({"nsenter", "--mount=" + mnt_ns(), "--", "rmdir", "/sys/fs/cgroup/" + path});
      auto cut = path.rfind('/');
      if (cut == std::string::npos) break;
      path.resize(cut);
    }
  }
  // The namespace file's mount lies inside the folder's, so it is detached first.
  if (mounted_) {
    ::umount2(mnt_ns().c_str(), MNT_DETACH);
    ::umount2(mnt_dir().c_str(), MNT_DETACH);
    mounted_ = false;
  }
  bed_.stop();
  // An error code instead of an exception, which would end the program in a noexcept function.
  std::error_code ec;
  if (!server_resolv_dir_.empty()) fs::remove_all(server_resolv_dir_, ec);
}

// Runs a command inside the bed's namespaces and waits for its output. The program runs as root
// unless as_user is set.
proc::Output NetdBed::exec(std::vector<std::string> argv, bool as_user) const {
  proc::Command cmd{.program = "nsenter",
                    .args = {"--mount=" + mnt_ns(), "--net=/run/netns/" + const_cast<NetdBed*>(this)->ssh().client_ns(), "--"}};
  // setpriv stands between nsenter and the command because entering the namespaces needs root. The
  // environment is replaced so that root's HOME and the like do not leak into the user's command.
  if (as_user) {
    std::vector<std::string> drop = {"setpriv", "--reuid", std::to_string(uid_), "--regid",
                                     std::to_string(gid_), "--clear-groups", "--"};
    cmd.args.insert(cmd.args.end(), drop.begin(), drop.end());
    cmd.env_clear = true;
    cmd.env_set = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                   {"HOME", user_home_},
                   {"USER", const_cast<NetdBed*>(this)->ssh().key_user()},
                   {"LOGNAME", const_cast<NetdBed*>(this)->ssh().key_user()},
                   {"XDG_RUNTIME_DIR", xdg_},
                   {"NO_COLOR", "1"}};
  }
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  return proc::run_output_blocking(cmd);
}

HostSnapshot NetdBed::snapshot() const {
  HostSnapshot s = bed_.snapshot();
  std::error_code ec;
  // Adds the files left in the user's runtime folder and the daemon's, so that comparing two
  // snapshots shows leftovers of a session. A folder that cannot be opened counts as empty.
  for (const auto& root : {xdg_, run_velmora()}) {
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      const std::string name = e.path().filename();
      // These two are passed over, so their coming or going is no difference between snapshots;
      // the socket belongs to the bed itself.
      if (name == "netd.sock" || name == "resolv.conf.bak") continue;
      if (!e.is_directory()) s.state_files += e.path().string() + "\n";
    }
  }
  return s;
}

void NetdBed::start_daemon() {
  std::lock_guard lock(daemon_mutex_);
  // A daemon that still runs is kept, which lets the watcher call this freely; one that has exited
  // is replaced.
  if (daemon_ && !daemon_->try_wait()) return;
  int log = open_log(daemon_log_);
  // Follows the systemd convention: the passed socket is descriptor 3 and LISTEN_PID names the
  // receiver. exec keeps the shell's pid, so $$ is the daemon's own. "$0" is the path given after
  // the script.
  proc::Command cmd{.program = "nsenter",
                    .args = {"--mount=" + mnt_ns(), "--net=/run/netns/" + ssh().client_ns(), "--",
                             "sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" netd serve",
                             "/usr/local/libexec/velmora-netd"},
                    .err = proc::Stdio::inherit,
                    .env_set = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                                {"NO_COLOR", "1"}},
                    .env_clear = true,
                    .fds = {{listen_fd_, 3}, {log, 2}}};
  daemon_.emplace(proc::Child::spawn(io_.get_executor(), cmd));
  ::close(log);
}

std::optional<pid_t> NetdBed::daemon_pid() {
  std::lock_guard lock(daemon_mutex_);
  if (!daemon_ || daemon_->try_wait()) return std::nullopt;
  return daemon_->pid();
}

std::string NetdBed::daemon_log() const { return file_text(daemon_log_); }

void NetdBed::stop_daemon(int sig) {
  // Held through the whole wait, so the watcher cannot put a new daemon in place meanwhile. With
  // auto_start_ on, a connection waiting afterwards brings one up again.
  std::lock_guard lock(daemon_mutex_);
  if (!daemon_) return;
  ::kill(daemon_->pid(), sig);
  // Allows about 40 seconds (800 times 50 ms) for an orderly end before SIGKILL.
  for (int i = 0; i < 800; ++i) {
    if (daemon_->try_wait()) return;
    std::this_thread::sleep_for(50ms);
  }
  daemon_->kill(SIGKILL);
  daemon_->wait_blocking();
}

void NetdBed::watch_socket() {
  while (watching_) {
    // Only polls and never accepts, so the connection stays queued for the daemon. The 50 ms limit
    // also bounds how long stop() waits for this thread.
    pollfd p{listen_fd_, POLLIN, 0};
    if (auto_start_ && ::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      start_daemon();
      // The socket stays readable until the daemon accepts; the pause keeps the loop from spinning
      // until then.
      std::this_thread::sleep_for(50ms);
    } else if (!auto_start_) {
      std::this_thread::sleep_for(50ms);
    }
  }
}

bool NetdBed::up(std::chrono::seconds limit) {
  std::ofstream(up_log_, std::ios::trunc).close();
  int log = open_log(up_log_);
  proc::Command cmd{.program = "nsenter",
                    .args = {"--mount=" + mnt_ns(), "--net=/run/netns/" + ssh().client_ns(), "--",
                             "setpriv", "--reuid", std::to_string(uid_), "--regid",
                             std::to_string(gid_), "--clear-groups", "--", VELMORA_BIN, "up",
                             "--profile-file", profile_},
                    .err = proc::Stdio::inherit,
                    .env_set = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                                {"HOME", user_home_},
                                {"USER", ssh().key_user()},
                                {"LOGNAME", ssh().key_user()},
                                {"XDG_RUNTIME_DIR", xdg_},
                                {"NO_COLOR", "1"}},
                    .env_clear = true,
                    .fds = {{log, 2}},
                    .new_process_group = true};
  up_.emplace(proc::Child::spawn(io_.get_executor(), cmd));
  ::close(log);
  return wait_until_up(*up_, up_log_, limit);
}

std::string NetdBed::up_log() const { return file_text(up_log_); }

void NetdBed::signal_up(int sig) {
  // Reaches the program alone, not the process group it leads.
  if (up_) ::kill(up_->pid(), sig);
}

std::optional<proc::ExitStatus> NetdBed::wait_up(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Gives no status both when the limit passes and when nothing was started.
  while (up_ && std::chrono::steady_clock::now() < deadline) {
    if (auto st = up_->try_wait()) return st;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// -1 means nothing was started. Do not hand it to kill(), where it addresses every process.
pid_t NetdBed::up_pid() const { return up_ ? up_->pid() : -1; }

}  // namespace velmora::testing
