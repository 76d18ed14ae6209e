#include "netd/serve.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/jsonline.hpp"
#include "common/fdpass.hpp"
#include "common/log.hpp"
#include "common/private_files.hpp"
#include "common/strings.hpp"
#include "common/unique_fd.hpp"
#include "netd/install.hpp"
#include "netd/paths.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTarget = "velmora::netd";

// Replies whose send failure changes nothing: the connection closes next either way.
void reply_quietly(int fd, const NetdReply& reply) {
  try {
    send_netd_reply(fd, reply);
  } catch (const Error&) {
  }
}

// "update-apps" on an open session.
void handle_update_apps(NetdSessionHandle& session, uint32_t peer_uid, const std::string& list,
                        const std::vector<std::string>& values, const std::string& cgroup_root) {
  // The kind of filter is fixed for the life of a tunnel; only its entries can change. An allow
  // filter takes "include" and a deny filter "exclude", so "exclude" sent to a local tunnel is
  // answered with "exclude_apps cannot be applied to a running mode=local tunnel".
  AppsMode mode = session.apps_mode();
  if (mode == AppsMode::off)
    throw Error(fmt::format("the running tunnel has no app filter; reconnect to install {}_apps", list));
  const char* expected = mode == AppsMode::allow ? "include" : "exclude";
  const char* mode_word = mode == AppsMode::allow ? "local" : "global";
  if (list != expected)
    throw Error(fmt::format("{}_apps cannot be applied to a running mode={} tunnel; reconnect to "
                            "change it",
                            list, mode_word));
  // The values are new input from the client, so the size limit and the ownership test of the "up"
  // request are applied to them again.
  if (values.size() > kMaxNetdCgroups)
    throw Error(fmt::format("values: at most {} entries, got {}", kMaxNetdCgroups, values.size()));
  if (peer_uid != 0) {
    for (const auto& v : values)
      if (!is_in_user_slice(v, peer_uid, cgroup_root))
        throw Error(fmt::format("not allowed to use cgroup outside the caller's user slice: {}", v));
  }
  session.update_apps(values);
}

// What a session's command asks of the loop.
enum class SessionNext { go_on, end };

struct SessionContext {
  int fd;
  NetdSessionHandle& session;
  uint32_t peer_uid;
  const std::string& cgroup_root;
};

// The commands of an open session, one row an op. Only the session's own peer can send them;
// what else a command needs of the caller is checked by its handler ("update-apps": cgroups in
// the caller's user slice unless the caller is root).
struct SessionOp {
  std::string_view op;
  SessionNext (*serve)(const SessionContext& ctx, const ClientCommand& command);
};

SessionNext session_update_apps(const SessionContext& ctx, const ClientCommand& command) {
  NetdReply reply = netd_ok_reply();
  try {
    handle_update_apps(ctx.session, ctx.peer_uid, command.list, command.values, ctx.cgroup_root);
  } catch (...) {
    reply = netd_error_reply(current_error().full());
  }
  try {
    send_netd_reply(ctx.fd, reply);
  } catch (const Error& e) {
    log::debug(kTarget, "velmora-netd client write: {:#}", e);
    return SessionNext::end;
  }
  return SessionNext::go_on;
}

SessionNext session_down(const SessionContext& ctx, const ClientCommand&) {
  reply_quietly(ctx.fd, netd_ok_reply());
  return SessionNext::end;
}

constexpr SessionOp kSessionOps[] = {
    {"update-apps", session_update_apps},
    {"down", session_down},
};

// The session's commands until "down", the end of the connection or a failed reply.
void run_session_loop(int fd, NetdSessionHandle& session, uint32_t peer_uid) {
  const std::string cgroup_root = netd_paths().cgroup_root;
  const SessionContext ctx{fd, session, peer_uid, cgroup_root};
  for (;;) {
    std::string line;
    try {
      line = read_json_line(fd);
    } catch (const Error& e) {
      log::debug(kTarget, "velmora-netd client read: {:#}", e);
      return;
    }
    ClientCommand command;
    try {
      command = deserialize_client_command(line);
    } catch (const Error& e) {
      log::debug(kTarget, "velmora-netd ignored client line ({:#}): {}", e, line);
      continue;
    }
    const auto* row = std::find_if(std::begin(kSessionOps), std::end(kSessionOps),
                                   [&](const SessionOp& o) { return o.op == command.op; });
    if (row == std::end(kSessionOps)) {
      reply_quietly(fd, netd_error_reply(fmt::format("unknown operation {}", command.op)));
      continue;
    }
    if (row->serve(ctx, command) == SessionNext::end) return;
  }
}

// The threads of the open connections, so that a stop can end them and wait for them, with
// the uid each serves.
struct LiveConnections {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<int, uint32_t> fds;

  size_t count_of(uint32_t uid) const {
    return static_cast<size_t>(std::count_if(fds.begin(), fds.end(), [&](const auto& e) { return e.second == uid; }));
  }
};

void close_connection(LiveConnections& live, int fd) {
  // Removing and closing happen under one lock. Otherwise the kernel could reuse the number for a
  // new connection while the old entry still stood, and a stop could shut down the wrong socket.
  std::lock_guard lock(live.mutex);
  live.fds.erase(fd);
  ::close(fd);
  live.idle.notify_all();
}

// One warning per kind of refusal and period; the next one counts those left out meanwhile.
// Used by the accepting thread alone.
class WarnLimiter {
 public:
  template <class... Args>
  void warn(fmt::format_string<Args...> text, Args&&... args) {
    auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      ++left_out_;
      return;
    }
    next_ = now + std::chrono::seconds(kNetdWarnEverySeconds);
    std::string line = fmt::format(text, std::forward<Args>(args)...);
    if (left_out_ > 0) line += fmt::format(" ({} more like it not logged)", left_out_);
    left_out_ = 0;
    log::warn(kTarget, "{}", line);
  }

 private:
  std::chrono::steady_clock::time_point next_{};
  size_t left_out_ = 0;
};

// The uid of the connection's peer, as the kernel recorded it at connect.
uint32_t read_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    throw Error("read peer credentials", Error::os(errno));
  return cred.uid;
}

// The refusal of a peer, sent without waiting: a fresh connection's buffer always takes it.
void refuse_peer(int fd, uint32_t uid) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  reply_quietly(fd, netd_error_reply(fmt::format("uid {} is not allowed to use velmora-netd", uid)));
}

void run_netd_connection(int fd, NetdServeShared& shared, LiveConnections& live) {
  // An exception that leaves a thread's function terminates the whole process, so everything is
  // caught here. The socket is closed afterwards on both paths.
  try {
    serve_netd_connection(fd, shared);
  } catch (...) {
    log::debug(kTarget, "velmora-netd connection: {:#}", current_error());
  }
  close_connection(live, fd);
}

// The path is unlinked first because bind fails when a socket file from an earlier run is still
// there.
UniqueFd bind_own_socket(const std::string& path) {
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw Error(fmt::format("bind {}", path), Error::os(errno));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // ">=" leaves room for the closing NUL, which the zeroed structure already holds.
  if (path.size() >= sizeof sa.sun_path)
    throw Error(fmt::format("bind {}", path), Error("the path is too long for a socket"));
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    throw Error(fmt::format("bind {}", path), Error::os(errno));
  // Connecting needs write permission on the socket file, so this lets every local user connect.
  // Who is served is decided by uid in serve_netd_connection.
  if (::chmod(path.c_str(), 0666) != 0) throw Error(fmt::format("chmod {}", path), Error::os(errno));
  log::info(kTarget, "velmora-netd listening on {}", path);
  return fd;
}

// The process or the system is short of descriptors or memory. The accept loop logs these and
// carries on instead of ending the daemon.
bool transient_accept_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// An interrupted call, or a failure of one incoming connection that says nothing about the
// listener. An error in neither group ends serve_netd.
bool retry_accept_error(int err) {
  return err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO || err == EPERM;
}

// The host's one session slot, released when the op that took it ends.
struct SlotHold {
  explicit SlotHold(std::atomic<bool>& flag) : flag(flag) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { flag.store(false); }
  std::atomic<bool>& flag;
};

// What a first op needs of the session slot: nothing, the slot when it is free (the op goes on
// without it otherwise), or the slot (a busy host is refused).
enum class Slot { none, when_free, required };

struct FirstOpContext {
  int fd;
  const NetdFirstMessage& message;
  uint32_t peer_uid;
  NetdServeShared& shared;
  // The session slot when the op holds it; an op may give it back early.
  std::optional<SlotHold>& slot;
};

// What a connection's first message may ask, one row an op. Every op is open to the peers the
// daemon serves (root and the allowed uid, checked before a byte is read); `slot` is what the
// op needs of the host's one session.
struct FirstOp {
  std::string_view op;
  Slot slot;
  void (*serve)(const FirstOpContext& ctx);
};

void first_version(const FirstOpContext& ctx) { reply_quietly(ctx.fd, netd_ok_reply()); }

// Outside a session there is nothing to end, but what a killed daemon left is undone here
// (unless a session runs).
void first_down(const FirstOpContext& ctx) {
  if (ctx.slot) {
    if (ctx.shared.recover) ctx.shared.recover();
    ctx.slot.reset();  // free before the answer, so that an "up" right after finds it free
  }
  reply_quietly(ctx.fd, netd_ok_reply());
}

void first_up(const FirstOpContext& ctx) {
  const int fd = ctx.fd;
  const UpRequest& request = ctx.message.up;
  std::unique_ptr<NetdSessionHandle> session;
  try {
    session = ctx.shared.start(request, ctx.peer_uid);
  } catch (...) {
    reply_quietly(fd, netd_error_reply(current_error().full()));
    return;
  }

  NetdReply ok = netd_ok_reply();
  ok.tun = request.tun_name;
  try {
    send_netd_reply(fd, ok);
    int tun = session->tun_fd();
    send_fds(fd, std::span<const int>(&tun, 1));
  } catch (const Error& e) {
    session.reset();
    throw Error("hand over the TUN device", e);
  }
  log::info(kTarget, "velmora-netd session for uid {}: TUN {}, mode {}, ipv6 {}, dns {}",
            ctx.peer_uid, request.tun_name, request.mode, request.ipv6, request.dns_mode);

  run_session_loop(fd, *session, ctx.peer_uid);
  session.reset();
  log::info(kTarget, "velmora-netd session closed; routes and DNS restored");
}

constexpr FirstOp kFirstOps[] = {
    {"version", Slot::none, first_version},
    {"down", Slot::when_free, first_down},
    {"up", Slot::required, first_up},
};

}  // namespace

// Without a value only root is served. A missing file gives that result silently; one with the
// wrong type, owner or mode also logs a warning.
std::optional<uint32_t> read_allowed_uid(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // lstat does not follow links, so a symbolic link fails the regular-file test. 022 is the write
  // bits of group and others: 0644 & 022 is 0 and passes, 0664 & 022 is 020 and does not.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    log::warn(kTarget, "ignoring {}: it must be a regular file owned by root that only root can write",
              path);
    return std::nullopt;
  }
  auto text = try_read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_u32(trim(*text));
}

// The systemd socket activation variables. The pid must be this process's own, since a child
// inherits the environment of a parent they were meant for. Exactly one descriptor is accepted.
bool socket_activated(const char* listen_fds, const char* listen_pid, uint32_t own_pid) {
  if (!listen_fds || !listen_pid) return false;
  auto fds = parse_u32(listen_fds);
  auto pid = parse_u32(listen_pid);
  return fds && *fds == 1 && pid && *pid == own_pid;
}

bool netd_peer_allowed(uint32_t uid, const std::optional<uint32_t>& allowed_uid) {
  return uid == 0 || (allowed_uid && *allowed_uid == uid);
}

void serve_netd_connection(int fd, NetdServeShared& shared) {
  const uint32_t uid = read_peer_uid(fd);
  // Who asks is known before a byte of the request is read.
  if (!netd_peer_allowed(uid, shared.allowed_uid)) {
    refuse_peer(fd, uid);
    return;
  }

  // The whole line by one deadline: a peer that trickles a byte now and then is cut all the same.
  NetdFirstMessage message;
  try {
    message = recv_first_message(fd, std::chrono::steady_clock::now() +
                                         std::chrono::seconds(kNetdFirstRequestSeconds));
  } catch (const Error& e) {
    throw Error("read request", e);
  }

  const auto* row = std::find_if(std::begin(kFirstOps), std::end(kFirstOps),
                                 [&](const FirstOp& o) { return o.op == message.op; });
  if (row == std::end(kFirstOps)) {
    reply_quietly(fd, netd_error_reply(fmt::format("unknown operation {}", message.op)));
    return;
  }
  // The one session slot of the host, held for as long as the op runs.
  std::optional<SlotHold> slot;
  if (row->slot != Slot::none) {
    bool expected = false;
    if (shared.session_busy.compare_exchange_strong(expected, true)) slot.emplace(shared.session_busy);
  }
  if (row->slot == Slot::required && !slot) {
    reply_quietly(fd, netd_busy_reply());
    return;
  }
  row->serve(FirstOpContext{fd, message, uid, shared, slot});
}

void serve_netd(NetdServeOptions options) {
  const NetdPaths& paths = netd_paths();

  // The daemon's folders: its socket and root's records live there, so nobody else may write.
  create_dirs(paths.runtime_dir, 0755);
  check_private_dir(paths.runtime_dir);
  ensure_private_dir(paths.records_dir);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  UniqueFd signals;
  if (options.handle_signals) {
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    // Blocked before any thread exists, so that only the descriptor below receives them.
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signals.reset(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!signals) throw Error("watch for stop signals", Error::os(errno));
  }

  UniqueFd listener;
  if (socket_activated(std::getenv("LISTEN_FDS"), std::getenv("LISTEN_PID"),
                       static_cast<uint32_t>(::getpid()))) {
    listener.reset(3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);  // never inherited by `ip`, `nft` or `resolvectl`
    log::info(kTarget, "velmora-netd is socket-activated");
  } else {
    listener = bind_own_socket(paths.socket);
  }

  auto shared = std::make_shared<NetdServeShared>();
  shared->allowed_uid = read_allowed_uid(paths.uid_file);
  shared->recover = options.recover ? options.recover
                                    : [records = paths.records_dir] { recover_netd_leftovers(records); };
  // What an earlier daemon that was killed left behind goes before the first session.
  shared->recover();
  shared->start = options.start ? options.start
                                : [](const UpRequest& r, uint32_t uid) -> std::unique_ptr<NetdSessionHandle> {
    return start_netd_tunnel(r, uid);
  };
  auto live = std::make_shared<LiveConnections>();

  std::chrono::milliseconds backoff(0);
  WarnLimiter refused_warnings, full_warnings;
  std::string stopped_by;
  while (stopped_by.empty()) {
    pollfd p[3] = {{listener.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
    int wait_ms = backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1;
    int n = ::poll(p, 3, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("wait for connections", Error::os(errno));
    if (p[1].revents) {
      signalfd_siginfo info{};
      (void)!::read(signals.get(), &info, sizeof info);
      stopped_by = ::sigabbrev_np(static_cast<int>(info.ssi_signo)) ? std::string("SIG") + ::sigabbrev_np(static_cast<int>(info.ssi_signo)) : "a signal";
      break;
    }
    if (p[2].revents) {
      stopped_by = "request";
      break;
    }
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLNVAL)) throw Error("wait for connections", Error("the listening socket failed"));
      backoff = std::chrono::milliseconds(0);
      continue;
    }
    int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (retry_accept_error(err)) continue;
      log::warn(kTarget, "velmora-netd accept: {}", Error::os(err).message());
      if (!transient_accept_error(err)) throw Error("accept connections", Error::os(err));
      // Out of descriptors or memory: wait a little before the next try, longer each time.
      backoff = std::min(std::chrono::milliseconds(2000),
                         std::max(std::chrono::milliseconds(100), backoff * 2));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    // The peer is checked here, before a thread or a slot is spent on it.
    uint32_t uid = 0;
    try {
      uid = read_peer_uid(conn);
    } catch (const Error& e) {
      log::debug(kTarget, "velmora-netd connection: {:#}", e);
      ::close(conn);
      continue;
    }
    if (!netd_peer_allowed(uid, shared->allowed_uid)) {
      refuse_peer(conn, uid);
      ::close(conn);
      refused_warnings.warn("velmora-netd refused a connection of uid {} (not allowed)", uid);
      continue;
    }
    {
      std::lock_guard lock(live->mutex);
      const size_t of_uid = live->count_of(uid);
      if (live->fds.size() >= kMaxNetdConnections ||
          (uid != 0 && of_uid >= kMaxNetdConnectionsPerUid)) {
        ::close(conn);
        full_warnings.warn("velmora-netd: {} connections are open ({} of uid {}); closing a new one",
                           live->fds.size(), of_uid, uid);
        continue;
      }
      live->fds.emplace(conn, uid);
    }
    try {
      std::thread([conn, shared, live] { run_netd_connection(conn, *shared, *live); }).detach();
    } catch (const std::exception& e) {
      log::warn(kTarget, "velmora-netd: cannot start a connection thread: {}", e.what());
      close_connection(*live, conn);
    }
  }

  // A stop: no new connections; every open one (the session's included) ends as if its client
  // had closed, so the session is released exactly as by "down".
  log::info(kTarget, "velmora-netd stopping ({}); releasing open sessions", stopped_by);
  listener.reset();
  std::unique_lock lock(live->mutex);
  for (const auto& [fd, uid] : live->fds) ::shutdown(fd, SHUT_RDWR);
  if (!live->idle.wait_for(lock, std::chrono::seconds(kNetdShutdownWaitSeconds),
                           [&] { return live->fds.empty(); }))
    log::warn(kTarget, "velmora-netd: {} connections did not end in time", live->fds.size());
}

// Uninstalling is what remains once the other two commands are ruled out, so a new command must be
// tested before the last line.
void run_netd(const NetdArgs& args) {
  if (std::holds_alternative<NetdArgs::Serve>(args.command)) return serve_netd();
  if (auto* install = std::get_if<NetdArgs::Install>(&args.command)) return install_netd(install->user);
  uninstall_netd();
}

}  // namespace velmora
