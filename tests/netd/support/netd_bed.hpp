// An ordinary user's tunnel through the daemon, against a real sshd in namespaces of the test's
// own (the tunnel bed's client, server and target).
//
// The daemon and the user's `velmora up` share the client's network namespace and one private
// mount namespace of the bed, in which /run is a folder of the bed, /etc a copy of the host's
// (with /etc/velmora in it), /usr/local a layer holding the installed daemon and /etc/resolv.conf the client namespace's own file: nothing of
// the host's /run, /etc or resolver is ever touched. The bed plays systemd's part for the
// socket: it holds the listening socket and starts `velmora netd serve` with it as descriptor
// 3 (LISTEN_FDS, LISTEN_PID) whenever a connection waits and no daemon runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proc/child.hpp"
#include "tunnel/support/tunnel_bed.hpp"

namespace velmora::testing {

class NetdBed {
 public:
  struct Options {
    std::string mode = "global";  // the profile's routing mode
    // cgroup v2 at /sys/fs/cgroup of the mount namespace (the application filter needs it),
    // with the user's velmora.slice, and a default route of the client towards the server
    // (which does not forward), as a local-mode host has.
    bool cgroup2 = false;
  };
  NetdBed();
  explicit NetdBed(Options options);
  ~NetdBed();

  void start();
  void stop() noexcept;

  TunnelBed& tunnel() { return bed_; }
  SshTestBed& ssh() { return bed_.ssh(); }
  uid_t user_uid() const { return uid_; }
  const std::string& profile_path() const { return profile_; }
  // The user's slice that a local-mode run sends through the tunnel.
  std::string velmora_slice() const;

  // The user's state root ($XDG_RUNTIME_DIR/velmora) and home folder.
  std::string state_root() const { return xdg_ + "/velmora"; }
  const std::string& user_home() const { return user_home_; }

  // Host paths of what the mount namespace shows as /run/velmora and /etc/velmora.
  std::string run_velmora() const { return dir_ + "/run/velmora"; }
  std::string etc_velmora() const { return dir_ + "/etc/velmora"; }
  std::string socket_path() const { return run_velmora() + "/netd.sock"; }

  // Runs argv in the client's network namespace and the bed's mount namespace, as root or,
  // with `as_user`, as the test user with its own environment.
  proc::Output exec(std::vector<std::string> argv, bool as_user) const;

  // The tunnel bed's snapshot plus the user's state files and the daemon's records.
  HostSnapshot snapshot() const;

  // The daemon: started on demand once a connection waits (as by systemd), or at once.
  void start_daemon();
  std::optional<pid_t> daemon_pid();
  std::string daemon_log() const;
  // Ends the daemon with `sig` and waits for it.
  void stop_daemon(int sig);
  void set_auto_start(bool on) { auto_start_ = on; }

  // `velmora up` as the test user; waits for "tunnel is up" (or the end of the process).
  bool up(std::chrono::seconds limit = std::chrono::seconds(40));
  std::string up_log() const;
  void signal_up(int sig);
  std::optional<proc::ExitStatus> wait_up(std::chrono::seconds limit = std::chrono::seconds(25));
  pid_t up_pid() const;

 private:
  void watch_socket();
  Options options_;
  std::string mnt_dir() const { return dir_ + "/mnt"; }
  std::string mnt_ns() const { return mnt_dir() + "/ns"; }

  TunnelBed bed_;
  std::string dir_, profile_, user_home_, xdg_, up_log_, daemon_log_, server_resolv_dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int listen_fd_ = -1;
  bool mounted_ = false;
  std::mutex daemon_mutex_;
  std::optional<proc::Child> daemon_;
  std::optional<proc::Child> up_;
  std::atomic<bool> auto_start_{true};
  std::atomic<bool> watching_{false};
  std::thread watcher_;
  asio::io_context io_;
};

}  // namespace velmora::testing
