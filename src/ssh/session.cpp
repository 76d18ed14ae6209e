#include "ssh/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/asio_error.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "config/user.hpp"
#include "config/config.hpp"
#include "ssh/auth.hpp"
#include "ssh/helper.hpp"
#include "ssh/mux.hpp"

namespace velmora {

namespace {

constexpr std::string_view kLog = "velmora::ssh";

// Suspends only the calling coroutine, not the thread, so other work on the same executor goes on.
// The timer lives in the coroutine frame and so outlasts its own wait.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The terminal lent to the master's process group while it may prompt; taken back when the
// loan ends, on every way out.
class TerminalLoan {
 public:
  // A group of -1 means that nothing was lent, which turns the whole object into a no-op.
  explicit TerminalLoan(pid_t group) : group_(group) {}
  ~TerminalLoan() { end(); }
  TerminalLoan(const TerminalLoan&) = delete;
  TerminalLoan& operator=(const TerminalLoan&) = delete;
  // May be called early and again from the destructor: the first call sets the group to -1, so the
  // terminal is reclaimed at most once.
  void end() noexcept {
    if (group_ > 0) proc::reclaim_terminal(group_);
    group_ = -1;
  }

 private:
  pid_t group_;
};

// lstat does not follow a symbolic link, and any failure, not just a missing entry, counts as "not
// there". It proves existence only; whether something answers on the socket is asked separately
// with `-O check`.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// --- session record ---

SshSession& SshSession::operator=(SshSession&& o) noexcept {
  // Without this test a self-assignment would kill the session's own children.
  if (this != &o) {
    // The old children must be signalled before the moves below replace their handles, after which
    // this session could no longer reach them.
    kill_children();
    forward = std::move(o.forward);
    helper = std::move(o.helper);
    master = std::move(o.master);
    control_dir = std::move(o.control_dir);
    control_path = std::move(o.control_path);
    helper_path = std::move(o.helper_path);
    server = std::move(o.server);
    socks_addr = o.socks_addr;
    socks_auth = std::move(o.socks_auth);
  }
  return *this;
}

SshSession::~SshSession() {
  kill_children();
  control_dir.remove();
  // The children are reaped as the members go (forward, helper, master).
  forward.reset();
  helper.reset();
  master.reset();
}

// Sends the signal and returns; reaping is left to the callers. A moved-from std::optional still
// holds a value, so this also runs on the moved-from Child handles of a session that was handed
// on, and Child::kill has to accept those.
void SshSession::kill_children() noexcept {
  for (auto* c : {&forward, &helper, &master}) {
    if (*c) (*c)->kill(SIGKILL);
  }
}

// Takes the session by value, so the coroutine frame owns it across the waits. The destructor then
// runs at the end as well and repeats the kill and the directory removal, so both must tolerate a
// second call.
asio::awaitable<void> wait_ssh_children(SshSession session) {
  // Signal the three children before the first wait; otherwise waiting for the forward would last
  // as long as it chose to run.
  session.kill_children();
  for (auto* c : {&session.forward, &session.helper, &session.master}) {
    if (!*c) continue;
    try {
      co_await (*c)->wait();
    } catch (...) {
      // already reaped or never started: nothing left to wait for
    }
  }
  session.control_dir.remove();
}

// A failing try_wait is returned like an exit instead of thrown, so the caller has one result to
// look at. The master is asked first: if both have ended, its exit is the one reported.
std::optional<Error> check_ssh_children(SshSession& session) {
  std::pair<const char*, std::optional<proc::Child>*> named[] = {{"master", &session.master},
                                                                 {"helper", &session.helper}};
  for (auto [name, child] : named) {
    if (!*child) continue;
    std::optional<proc::ExitStatus> st;
    try {
      st = (*child)->try_wait();
    } catch (...) {
      return Error(fmt::format("wait {}", name), current_error());
    }
    if (st) return Error(fmt::format("{} exited: {}", name, st->text()));
  }
  return std::nullopt;
}

// --- commands ---

std::string destination_host(std::string_view destination) {
  size_t at = destination.find('@');
  return std::string(at == std::string_view::npos ? destination : destination.substr(at + 1));
}

// Reads "key value" lines and skips the rest. A key that appears twice keeps its last valid value,
// and a key that never appears stays empty, which lets query_ssh_config fall back to other
// sources.
SshConfigValues parse_ssh_config_output(std::string_view text) {
  SshConfigValues v;
  auto value_of = [](std::string_view line, std::string_view key) -> std::optional<std::string> {
    // The blank after the key is required, so "port 2222" matches "port" while "portable 1" or a
    // bare "port" does not.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') {
      return std::nullopt;
    }
    return std::string(trim(line.substr(key.size() + 1)));
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // For a last line without a newline `nl` is npos: substr then takes the whole rest, and the
    // next line empties `text`, which ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto h = value_of(line, "hostname")) {
      v.hostname = std::move(*h);
    } else if (auto p = value_of(line, "port")) {
      auto n = parse_u32(*p);
      // The range test comes before the narrowing: 70000 would otherwise wrap to 4464. A value out
      // of range is ignored, not an error.
      if (n && *n <= 65535) v.port = static_cast<uint16_t>(*n);
    } else if (auto j = value_of(line, "proxyjump")) {
      v.proxyjump = std::move(*j);
    } else if (auto c = value_of(line, "proxycommand")) {
      v.proxycommand = std::move(*c);
    }
  }
  return v;
}

asio::awaitable<ServerAddresses> query_ssh_config(Config config) {
  proc::Command cmd = ssh_command(config, {"-G"});
  proc::Output out;
  try {
    out = co_await proc::run_output(cmd);
  } catch (...) {
    throw current_error().context("run ssh -G");
  }
  if (!out.status.success()) {
    throw Error(fmt::format("ssh -G {} failed: {}", config.ssh_destination,
                            lossy_trimmed(out.err)));
  }
  SshConfigValues v = parse_ssh_config_output(lossy_utf8(out.out));
  auto set = [](const std::optional<std::string>& s) { return s && !s->empty() && *s != "none"; };
  if (set(v.proxyjump)) throw Error("ProxyJump is not supported yet; use a direct SSH connection");
  if (set(v.proxycommand)) {
    log::warn(kLog, "ProxyCommand is set; the SSH bypass route may be unnecessary");
  }
  ServerAddresses server;
  server.host = v.hostname ? *v.hostname : destination_host(config.ssh_destination);
  server.port = v.port ? *v.port : config.ssh_port ? *config.ssh_port : 22;
  co_return server;
}

asio::awaitable<ServerAddresses> resolve_ssh_server(ServerAddresses server) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      server.host, std::to_string(server.port), use_nothrow_awaitable);
  if (ec) {
    throw Error(fmt::format("resolve {}:{}", server.host, server.port), error_of(ec));
  }
  if (results.empty()) {
    throw Error(fmt::format("{}:{} resolved to no addresses", server.host, server.port));
  }
  for (const auto& entry : results) {
    const IpAddr a = IpAddr::from_asio(entry.endpoint().address());
    auto& list = a.is_v4() ? server.ipv4_addrs : server.ipv6_addrs;
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
  if (server.ipv4_addrs.empty()) {
    log::warn(kLog, "{} has no IPv4 address; SSH bypass route is not supported", server.host);
  }
  co_return server;
}

asio::awaitable<proc::Child> start_master(Config config, std::string control_path) {
  // A server silent for 135 s ends the master. A link that is down for a minute (a replugged
  // cable, a resume) comes back to ssh only with TCP's next retransmission, which backs off to
  // up to twice the outage: about 100 s after the last answer.
  proc::Command cmd = ssh_command(
      config, {"-M", "-S", control_path, "-N", "-T", "-o", "ExitOnForwardFailure=yes", "-o",
               "ServerAliveInterval=15", "-o", "ServerAliveCountMax=8"});
  cmd.in = proc::Stdio::inherit;
  cmd.out = proc::Stdio::null;
  cmd.err = proc::Stdio::inherit;
  // A process group of its own, like the clients, so that a terminal's Ctrl-C reaches only us
  // and the tunnel shuts down in order. Without a password file the master may have to prompt
  // on the terminal (a password, a passphrase, an unknown host key), which only the foreground
  // group can read: its group holds the terminal until the control socket is there.
  cmd.new_process_group = true;
  const bool askpass = std::any_of(cmd.env_set.begin(), cmd.env_set.end(),
                                   [](const auto& e) { return e.first == "SSH_ASKPASS"; });
  cmd.take_terminal = !askpass && proc::terminal_in_foreground();
  // Our log lines still reach the terminal meanwhile, also where it stops background writers.
  if (cmd.take_terminal) std::signal(SIGTTOU, SIG_IGN);
  cmd.die_with_parent = true;
  log::info(kLog, "starting ssh master to {}", config.ssh_destination);
  auto ex = co_await asio::this_coro::executor;
  proc::Child master = with_context(
      fmt::format("spawn {} {}", config.ssh_bin, config.ssh_destination),
      [&] { return proc::Child::spawn(ex, cmd); });
  TerminalLoan loan(cmd.take_terminal ? master.pid() : -1);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto st = with_context("wait for ssh master", [&] { return master.try_wait(); });
    if (st) {
      throw Error(
          fmt::format("ssh master exited before the control socket was ready: {}", st->text()));
    }
    if (path_exists(control_path)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      master.kill();
      throw Error(fmt::format("control socket {} did not appear within 60s", control_path));
    }
    co_await sleep_for(std::chrono::milliseconds(100));
  }
  loan.end();  // authenticated: nothing more to ask

  proc::Command check{.program = config.ssh_bin,
                      .args = {"-S", control_path, "-O", "check", config.ssh_destination},
                      .new_process_group = true};
  run_as_target_user(check);
  proc::Output out;
  try {
    out = co_await proc::run_output(check);
  } catch (...) {
    master.kill();
    throw current_error().context("ssh -O check");
  }
  if (!out.status.success()) {
    master.kill();
    throw Error(fmt::format("ssh master check failed: {}", lossy_trimmed(out.err)));
  }
  log::info(kLog, "ssh master is ready ({})", control_path);
  co_return master;
}

asio::awaitable<SshSession> connect_ssh(Config config) {
  ServerAddresses server = co_await query_ssh_config(config);
  server = co_await resolve_ssh_server(std::move(server));

  // Without a password and without a terminal to prompt on, find out now whether keys work.
  if (!read_password_file(config) && !::isatty(STDIN_FILENO)) co_await probe_key_auth(config);

  // From here on the session owns whatever is started: if a later step throws, its destructor
  // kills the children and removes the control directory.
  SshSession s;
  s.control_dir = choose_control_dir();
  s.control_path = s.control_dir.path() + "/control";
  // Checked before any process is started, so an unusable path fails here and not as a timeout in
  // start_master.
  check_control_path(s.control_path);
  s.helper_path = remote_helper_path(config);
  s.server = std::move(server);

  // One credential for the run: the helper is started with it, the forward is probed with it, and
  // the session keeps it for later SOCKS5 clients.
  s.socks_auth = new_socks5_credential();

  s.master = co_await start_master(config, s.control_path);
  co_await ensure_helper(config, s.control_path, s.helper_path);
  auto starting = start_helper(config, s.control_path, s.helper_path, s.socks_auth);
  auto [helper, helper_addr] = co_await std::move(starting);
  s.helper = std::move(helper);
  auto forwarding = start_forward(config, s.control_path, helper_addr.port(), s.socks_auth);
  auto [forward, local] = co_await std::move(forwarding);
  s.forward = std::move(forward);
  s.socks_addr = local;
  co_return s;
}

}  // namespace velmora
