// Isolate mode as an ordinary user would run it, in namespaces of the test's own: the tunnel
// bed's sshd, target services and client namespace, a local account (the bed's key user) that
// runs velmora with a profile of only host, identity_file and ssh_args, and the server's
// resolver pointing at the target's dnsmasq (so the built-in "DNS from the server" finds it).
//
// /dev/net/tun is 0600 on the test machines: every velmora of the user runs in a private mount
// namespace where a 0666 node 10:200 is bound over it, and drops to the user only after that.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "proc/child.hpp"
#include "tunnel/support/tunnel_bed.hpp"

namespace velmora::testing {

// What the run may change or leave: the client namespace's network and resolver, its nft
// ruleset, the user's state files and processes.
struct IsolateSnapshot {
  HostSnapshot host;
  std::string nft, state_files, user_processes;
  bool operator==(const IsolateSnapshot&) const = default;
};
void PrintTo(const IsolateSnapshot& s, std::ostream* os);

class IsolateBed {
 public:
  struct Options {
    std::string extra_profile;  // more TOML lines
    size_t payload_bytes = 1u << 20;
    bool runtime_dir = true;  // the user's XDG_RUNTIME_DIR is set (else empty)
  };
  IsolateBed();
  explicit IsolateBed(Options options);
  ~IsolateBed();

  void start();
  void stop() noexcept;

  TunnelBed& tunnel() { return tunnel_; }
  SshTestBed& ssh() { return tunnel_.ssh(); }
  uint32_t uid() const { return uid_; }
  const std::string& profile_path() const { return profile_; }
  // $XDG_RUNTIME_DIR/velmora of the user.
  const std::string& state_root() const { return state_root_; }
  // The user's $TMPDIR: a sticky folder that every user may write, as /tmp.
  const std::string& tmp_dir() const { return tmp_; }
  const std::string& log_path() const { return log_; }
  std::string log_text() const;

  IsolateSnapshot snapshot() const;

  // The argv that runs `velmora ARGS` as the user in the client namespace.
  std::vector<std::string> as_user(const std::vector<std::string>& velmora_args) const;
  // Runs it and waits (at most `limit`); output captured.
  proc::Output velmora(const std::vector<std::string>& args,
                       std::chrono::seconds limit = std::chrono::seconds(120));
  // `velmora up --profile-file PROFILE [extra]` in the background, standard error to log_path();
  // waits for "tunnel is up" (or its end) at most `limit`.
  bool up(std::vector<std::string> extra = {}, std::chrono::seconds limit = std::chrono::seconds(60));
  // Starts `velmora ARGS` in the background with standard error and output to `log`.
  proc::Child start(const std::vector<std::string>& args, const std::string& log);
  // Runs `velmora ARGS` with its output in `log` and waits at most `limit` (then kills it): for
  // commands that leave a background process holding their standard error.
  std::optional<proc::ExitStatus> run_logged(const std::vector<std::string>& args, const std::string& log,
                                             std::chrono::seconds limit = std::chrono::seconds(120));
  std::optional<proc::ExitStatus> wait_up_exit(std::chrono::seconds limit);
  // A file in the user's folder of the bed (for logs).
  std::string file(const std::string& name) const { return user_dir_ + "/" + name; }
  pid_t up_pid() const { return up_ ? up_->pid() : -1; }

  // Pids of the user's processes whose command line contains `text` (zombies left out).
  std::vector<int> user_processes(const std::string& text = "") const;

 private:
  Options options_;
  TunnelBed tunnel_;
  uint32_t uid_ = 0, gid_ = 0;
  std::string user_dir_, profile_, xdg_, tmp_, state_root_, log_, devtun_, server_resolv_dir_;
  std::optional<proc::Child> up_;
  asio::io_context io_;
};

}  // namespace velmora::testing
