// Pointing the host's resolver at the tunnel's DNS servers, and putting it back.
//
// systemd-resolved is preferred (per-link settings on the TUN device through `resolvectl`);
// otherwise /etc/resolv.conf is rewritten after a copy of it has been saved as
// "resolv.conf.bak" in the backup folder. The file is replaced through a temporary file and a
// rename (in place only where it is a bind mount), and any failure puts the original back at
// once. Beside the backup, "resolv.conf.override" holds the text of our override while it is in
// place, so that after a crash the next run neither backs up our own file nor loses the
// original (`restore_leftover_dns`).
//
// Everything here blocks while commands run (at most 5 seconds each); from a coroutine, run it
// through `offload` (common/blocking_pool.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/modes.hpp"
#include "routes/address.hpp"
#include "state/state.hpp"

namespace velmora {

struct Config;

// The programs and the resolver file; tests point them at stand-ins and private files. Set
// them before other threads use DNS functions.
struct DnsHost {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string resolvectl = "resolvectl";
  std::string timeout = "timeout";
};
void set_dns_host(DnsHost host);
DnsHost dns_host();

// Disabled: no state and nothing changed. Errors: "DNS override requires at least one server",
// "create {}" (backup folder). When the resolver file cannot be backed up or written, a WARN
// event ("cannot back up {}: {}", "cannot write {}: {}") and no state: the resolver is as it was
// before the call and the run goes on without a DNS override.
std::optional<DnsState> override_dns(const std::string& tun, bool disabled,
                                     const std::vector<IpAddr>& servers,
                                     const std::string& backup_dir);
// No state when `mode` is off; else override_dns with `servers` and the state folder.
std::optional<DnsState> apply_dns_settings(DnsMode mode, const std::vector<IpAddr>& servers,
                                           const std::string& state_dir, const std::string& tun);
// `Config.dns_mode`, `Config.dns_servers` and `Config.state_dir`.
std::optional<DnsState> apply_dns_settings(const Config& config, const std::string& tun);
// Errors: "resolv.conf backup path is missing", "restore {} from {}", "unknown DNS method {}".
void restore_dns(const DnsState& state);
// Restores a `DnsState` that a state file recorded (the tunnel that made it is gone). Only what
// our own override does is undone: a "resolv.conf" record must name the resolver file that the
// override writes and the backup "resolv.conf.bak" in `backup_dir` (the instance's own backup
// folder); a "resolvectl" record must name a device. Any other record is left alone with the
// warning "ignoring the DNS record ...". Errors as restore_dns.
void restore_recorded_dns(const DnsState& state, const std::string& backup_dir);
// After a run that died between its override and its state file: when the resolver file still
// holds the override recorded in `backup_dir`, the backup is copied back. Never fails (logs).
void restore_leftover_dns(const std::string& backup_dir);

// Runs the command under `timeout SECONDS`; without the timeout tool, without a limit. Errors:
// "run {}" when nothing can be started, "{}: {}" (the words, standard error) on any status but 0.
void run_with_timeout(uint64_t seconds, const std::vector<std::string>& words);

// Owns the run's DNS override; releasing it restores DNS once.
class DnsGuard {
 public:
  DnsGuard() = default;
  explicit DnsGuard(std::optional<DnsState> state) : state_(std::move(state)) {}
  DnsGuard(DnsGuard&& o) noexcept : state_(std::exchange(o.state_, std::nullopt)) {}
  DnsGuard& operator=(DnsGuard&& o) noexcept;
  DnsGuard(const DnsGuard&) = delete;
  DnsGuard& operator=(const DnsGuard&) = delete;
  // Last resort: restores (blocking). Owners release explicitly at shutdown.
  ~DnsGuard();

  const std::optional<DnsState>& state() const { return state_; }
  std::optional<DnsState> take() { return std::exchange(state_, std::nullopt); }

 private:
  std::optional<DnsState> state_;
};

// Takes the state out and restores it; a failure is the warning "DNS restore failed: {:#}".
void restore_dns_on_drop(DnsGuard& guard);

// The servers as the state records them: standard text forms joined with ",".
std::string dns_server_text(const std::vector<IpAddr>& servers);
// The resolver file we write: one "nameserver" line per server, then "options edns0".
std::string resolv_conf_text(const std::vector<IpAddr>& servers);

}  // namespace velmora
