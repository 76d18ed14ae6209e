#include "dns/dns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "common/error.hpp"
#include "common/file.hpp"
#include "config/config.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "routes/route_guard.hpp"
#include "common/private_files.hpp"

namespace velmora {

namespace {
constexpr std::string_view kTarget = "velmora::dns";
constexpr const char* kBackupName = "resolv.conf.bak";
constexpr const char* kOverrideName = "resolv.conf.override";

// Guards g_host. Readers take a copy through dns_host, so the lock is not held while commands run.
std::mutex g_host_mu;
DnsHost g_host;

// Keeps just the last entry of the error chain, so that a message which already names the action
// and file does not repeat outer context.
std::string os_text(const Error& e) { return e.chain().size() > 1 ? e.chain().back() : e.full(); }

// The file behind `path` when it is a symbolic link, else `path`.
std::string real_target(const std::string& path) {
  char buf[PATH_MAX];
  // Renaming onto a symbolic link would replace the link itself, so the real file is looked up
  // first. When realpath fails, for example because the file is missing, the path is used
  // unchanged.
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

// Writes `data` over the open file `fd` from its start and cuts it there.
bool write_in_place_fd(int fd, std::string_view data) {
  if (::ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    // Explicit offsets make the descriptor's position irrelevant, so the same one can be written a
    // second time with the original text. A short write goes on where it stopped: after 60 of 100
    // bytes, the next call writes 40 at offset 60.
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // EINVAL means that the file does not support syncing; the data has been written, so this counts
  // as success.
  return ::fsync(fd) == 0 || errno == EINVAL;
}

// Replaces the content of the resolver file `path` (the file behind it when it is a symbolic
// link) with `data`: through a temporary file and a rename that keep its mode and owner; where
// the file is a mount point of its own (rename: EBUSY) or the rename crosses mounts, in place.
// An in-place write that fails part-way writes `original` back. Throws the system error.
void replace_resolver(const std::string& path, std::string_view data,
                      std::string_view original) {
  const std::string target = real_target(path);
  struct stat st {};
  mode_t mode = 0644;
  bool have_owner = false;
  if (::stat(target.c_str(), &st) == 0) {
    // Masks off the file type bits and keeps the permission bits. A missing file gets 0644.
    mode = st.st_mode & 07777;
    have_owner = true;
  }
  std::string tmp;
  int rename_err = 0;
  try {
    tmp = write_temp_file(target, data, mode);
  } catch (const Error& e) {
    // A folder we may not write to can still hold a file we may write in place (a bind mount).
    int err = e.os_error();
    // For these three errors tmp stays empty, which skips the rename and leads straight to the
    // in-place write. Other errors, such as a full disk, end the attempt with the file untouched.
    if (err != EACCES && err != EPERM && err != EROFS) throw Error(os_text(e));
    rename_err = EBUSY;
  }
  if (!tmp.empty()) {
    // The owner is set before the rename, so the new file does not first appear under another
    // owner. A refusal is tolerated, and the file then keeps the caller's ownership.
    if (have_owner) (void)::lchown(tmp.c_str(), st.st_uid, st.st_gid);
    if (::rename(tmp.c_str(), target.c_str()) == 0) return;
    // Saved before unlink, which may overwrite errno.
    rename_err = errno;
    ::unlink(tmp.c_str());
    if (rename_err != EBUSY && rename_err != EXDEV) throw Error::os(rename_err);
  }
  // Without O_CREAT a missing file is an error here, and with O_NOFOLLOW so is a symbolic link at
  // the already resolved path.
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Error::os(errno);
  if (!write_in_place_fd(fd, data)) {
    // The first failure is the one to report; writing the original back may change errno.
    int err = errno;
    if (!write_in_place_fd(fd, original)) {
      log::error(kTarget, "cannot put {} back after a failed write: {}", target,
                 Error::os(errno).full());
    }
    ::close(fd);
    throw Error::os(err);
  }
  ::close(fd);
}

// The command's outcome: none when it could not be started.
std::optional<proc::Output> try_run(const std::string& program,
                                    const std::vector<std::string>& args) {
  try {
    return run_tool(program, args, "run");
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The version call shows just that the tool starts; status also needs an answer from the service,
// hence the limit of 3 seconds. A status call that runs out of time still yields an output with a
// failing status, so the unlimited second call happens only when the timeout tool could not be
// started.
bool resolved_usable(const DnsHost& h) {
  auto v = try_run(h.resolvectl, {"--version"});
  if (!v || !v->status.success()) return false;
  auto s = try_run(h.timeout, {"3", h.resolvectl, "status"});
  if (!s) s = try_run(h.resolvectl, {"status"});
  return s && s->status.success();
}
}  // namespace

void set_dns_host(DnsHost host) {
  std::lock_guard lk(g_host_mu);
  g_host = std::move(host);
}

DnsHost dns_host() {
  std::lock_guard lk(g_host_mu);
  return g_host;
}

std::string dns_server_text(const std::vector<IpAddr>& servers) {
  std::vector<std::string> parts;
  for (const auto& s : servers) parts.push_back(s.to_string());
  return join(parts, ",");
}

std::string resolv_conf_text(const std::vector<IpAddr>& servers) {
  std::string out;
  for (const auto& s : servers) out += "nameserver " + s.to_string() + "\n";
  out += "options edns0\n";
  return out;
}

void run_with_timeout(uint64_t seconds, const std::vector<std::string>& words) {
  const DnsHost h = dns_host();
  std::vector<std::string> args;
  args.push_back(std::to_string(seconds));
  args.insert(args.end(), words.begin(), words.end());
  std::optional<proc::Output> o = try_run(h.timeout, args);
  if (!o) {
    std::vector<std::string> rest(words.begin() + 1, words.end());
    o = run_tool(words.front(), rest, fmt::format("run {}", join(words, " ")));
  }
  if (!o->status.success()) {
    throw Error(fmt::format("{}: {}", join(words, " "), lossy_trimmed(o->err)));
  }
}

std::optional<DnsState> override_dns(const std::string& tun, bool disabled,
                                     const std::vector<IpAddr>& servers,
                                     const std::string& backup_dir) {
  if (disabled) return std::nullopt;
  if (servers.empty()) throw Error("DNS override requires at least one server");
  const DnsHost h = dns_host();
  const std::string server_text = dns_server_text(servers);

  if (resolved_usable(h)) {
    try {
      // All servers go into one call, because each call replaces the link's whole list.
      std::vector<std::string> dns = {h.resolvectl, "dns", tun};
      for (const auto& s : servers) dns.push_back(s.to_string());
      run_with_timeout(5, dns);
      // The routing domain "~." directs lookups for all names to this link, not just those under
      // its own search domains.
      run_with_timeout(3, {h.resolvectl, "domain", tun, "~."});
      // Answers cached from the previous servers must not outlive the switch.
      run_with_timeout(3, {h.resolvectl, "flush-caches"});
      log::info(kTarget, "DNS via resolvectl on {}: {}", tun, server_text);
      return DnsState{tun, "resolvectl", std::nullopt, server_text, std::nullopt};
    } catch (const Error& e) {
      log::warn(kTarget, "resolvectl failed: {:#}; trying /etc/resolv.conf", e);
      try {
        // Clears what a partly finished sequence left on the link, for example servers set but the
        // domain refused. A failure here does not stop the file method from being tried.
        run_with_timeout(3, {h.resolvectl, "revert", tun});
      } catch (const Error&) {
      }
    }
  }

  // The resolv.conf method.
  const std::string& conf = h.resolv_conf;
  with_context(fmt::format("create {}", backup_dir), [&] { ensure_private_dir(backup_dir); });
  const std::string backup = join_path(backup_dir, kBackupName);
  const std::string marker = join_path(backup_dir, kOverrideName);
  const std::string text = resolv_conf_text(servers);

  std::string original;
  try {
    auto cur = read_file_if_exists(conf);
    // A missing resolver file counts as a failed backup, since there would be nothing to put back
    // later.
    if (!cur) throw Error::os(ENOENT);
    original = std::move(*cur);
    // After a crash the file may still hold an earlier override of ours: its backup is the
    // original then and must not be replaced by our own file.
    auto earlier = read_trusted_file(marker);
    auto saved = read_trusted_file(backup);
    // The comparison is byte for byte. If another program has rewritten the file since the crash,
    // it differs from the marker and is backed up afresh as the new original.
    bool leftover = earlier && saved && *earlier == original;
    if (leftover) {
      log::info(kTarget, "{} still holds an earlier override; keeping the backup {}", conf, backup);
    } else {
      replace_file(backup, original, 0644);
    }
    // Recorded before the file changes, so that a crash in between is recognised.
    replace_file(marker, text, 0644);
  } catch (const Error& e) {
    // No override and no state: DNS stays as it is, and the run goes on.
    log::warn(kTarget, "cannot back up {}: {}", conf, os_text(e));
    return std::nullopt;
  }

  try {
    replace_resolver(conf, text, original);
  } catch (const Error& e) {
    ::unlink(marker.c_str());
    log::warn(kTarget, "cannot write {}: {:#}", conf, e);
    return std::nullopt;
  }
  log::info(kTarget, "DNS via {}: {}", conf, server_text);
  // The path is recorded so that restore_dns writes to this same file even if the host settings
  // change in between.
  return DnsState{tun, "resolv.conf", backup, server_text, conf};
}

std::optional<DnsState> apply_dns_settings(DnsMode mode, const std::vector<IpAddr>& servers,
                                           const std::string& state_dir, const std::string& tun) {
  if (mode == DnsMode::off) return std::nullopt;
  return override_dns(tun, false, servers, state_dir);
}

std::optional<DnsState> apply_dns_settings(const Config& config, const std::string& tun) {
  // The backup folder depends on the state folder and the instance, so a later restore must be
  // given the same folder to find the backup and marker.
  return apply_dns_settings(config.dns_mode, config.dns_servers, build_dns_backup_dir(config.state_dir, config.instance), tun);
}

void restore_dns(const DnsState& state) {
  if (state.method == kPrivilegeDaemon) return;
  if (state.method == "resolvectl") {
    try {
      run_with_timeout(5, {dns_host().resolvectl, "revert", state.tun});
    } catch (const Error&) {
    }
    return;
  }
  if (state.method != "resolv.conf") throw Error(fmt::format("unknown DNS method {}", state.method));
  if (!state.backup) throw Error("resolv.conf backup path is missing");
  const std::string target = state.path.value_or(dns_host().resolv_conf);
  const std::string& backup = *state.backup;
  try {
    auto saved = read_trusted_file(backup);
    if (!saved) throw Error::os(ENOENT);
    std::string current = read_file_if_exists(target).value_or("");
    replace_resolver(target, *saved, current);
  } catch (const Error& e) {
    throw Error(fmt::format("restore {} from {}", target, backup), Error(os_text(e)));
  }
  ::unlink(join_path(parent_path(backup), kOverrideName).c_str());
}

void restore_recorded_dns(const DnsState& state, const std::string& backup_dir) {
  auto ignore = [&](std::string_view why) {
    log::warn(kTarget, "ignoring the DNS record of {} ({} via {}): {}", state.tun, state.server,
              state.method, why);
  };
  if (state.method == "resolv.conf") {
    const std::string conf = dns_host().resolv_conf;
    const std::string backup = join_path(backup_dir, kBackupName);
    // A record without a path passes, and restore_dns then uses the configured file; one without a
    // backup passes too but makes restore_dns throw.
    if (state.path && *state.path != conf)
      return ignore(fmt::format("{} is not the resolver file {}", *state.path, conf));
    if (state.backup && *state.backup != backup)
      return ignore(fmt::format("{} is not this instance's backup {}", *state.backup, backup));
  } else if (state.method == "resolvectl") {
    const std::string& t = state.tun;
    // Linux device names have at most 15 bytes, and a leading '-' would be read by resolvectl as
    // an option. "tun0" passes; "-x" and "a/b" are ignored.
    bool name_ok = !t.empty() && t.size() <= 15 && t.front() != '-' && t != "." && t != "..";
    // The cast keeps bytes from 0x80 up from turning negative where char is signed; the test
    // refuses spaces and control characters below them.
    for (char c : t) name_ok = name_ok && c != '/' && c != ':' && static_cast<unsigned char>(c) > ' ';
    if (!name_ok) return ignore("not a device name");
  }
  restore_dns(state);
}

void restore_leftover_dns(const std::string& backup_dir) {
  const std::string marker = join_path(backup_dir, kOverrideName);
  const std::string conf = dns_host().resolv_conf;
  try {
    auto earlier = read_trusted_file(marker);
    if (!earlier) return;
    auto current = read_file_if_exists(conf);
    // If the content differs, something else has written the file since, so it is left alone and
    // just the marker goes. An error from restore_dns skips that removal, which leaves the marker
    // for another try.
    if (current && *current == *earlier) {
      log::info(kTarget, "{} still holds the override of a stopped tunnel; restoring it", conf);
      restore_dns(DnsState{"", "resolv.conf", join_path(backup_dir, kBackupName), "", conf});
    }
    ::unlink(marker.c_str());
  } catch (const Error& e) {
    log::warn(kTarget, "DNS restore failed: {:#}", e);
  }
}

DnsGuard& DnsGuard::operator=(DnsGuard&& o) noexcept {
  if (this != &o) {
    // The override held so far is undone before the new one is taken over. Without the self check,
    // assigning a guard to itself would restore DNS and lose the state.
    restore_dns_on_drop(*this);
    state_ = std::exchange(o.state_, std::nullopt);
  }
  return *this;
}

DnsGuard::~DnsGuard() { restore_dns_on_drop(*this); }

void restore_dns_on_drop(DnsGuard& guard) {
  // Taking the state first makes a second call do nothing, even when the restore fails. The
  // handlers below matter because the destructor and the noexcept move assignment call this, and
  // an escaping exception would end the process there.
  std::optional<DnsState> s = guard.take();
  if (!s) return;
  try {
    restore_dns(*s);
  } catch (const Error& e) {
    log::warn(kTarget, "DNS restore failed: {:#}", e);
  } catch (...) {
  }
}

}  // namespace velmora
