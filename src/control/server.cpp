#include "control/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "appfilter/filter.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/private_files.hpp"
#include "common/strings.hpp"
#include "config/app_selection.hpp"
#include "config/user.hpp"
#include "control/records.hpp"
#include "state/state.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTarget = "velmora::control";
constexpr int kPollMs = 200;         // the stop flag is seen this often
// Applies to each blocking read or write. One thread serves all peers, so a silent one holds up
// the others, and stop() too, for this long.
constexpr int kIoTimeoutSeconds = 10;

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Refused because a shortened path would name a different socket; the final zero byte needs room
  // as well.
  if (path.size() >= sizeof sa.sun_path) throw Error(fmt::format("socket path too long: {}", path));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

// Returns -1 only when bind() fails, with errno preserved, so the caller can tell an address in
// use from other failures. The remaining failures throw.
int bind_listener(const std::string& path) {
  sockaddr_un sa = unix_address(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os_error("bind " + path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    throw_os_error("bind " + path, err);
  }
  return fd;
}

// Tells a live server from a socket file left behind by a process that is gone: connecting to the
// latter is refused.
bool someone_listens(const std::string& path) {
  sockaddr_un sa = unix_address(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void serve_one(int conn, const ControlContext& ctx) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the uid does not rest on anything the peer writes.
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    log::debug(kTarget, "control socket: {}", Error("read peer credentials", Error::os(errno)).full());
    return;
  }
  if (cred.uid != 0 && cred.uid != ctx.owner_uid) {
    // Answered without reading anything the peer sent.
    ControlReply refusal{false, fmt::format("uid {} is not allowed to control this velmora tunnel", cred.uid), 0};
    try {
      send_control_reply(conn, refusal);
    } catch (...) {
    }
    return;
  }
  // Must come before the first read, as the accepted socket is blocking.
  set_timeouts(conn);
  ControlRequest request;
  try {
    request = recv_control_request(conn);
  } catch (const Error& e) {
    log::debug(kTarget, "control socket: {}", Error("read control request", e).full());
    return;
  }
  ControlReply reply = handle_control_request(ctx, cred.uid, request);
  try {
    send_control_reply(conn, reply);
  } catch (const Error& e) {
    // A lost reply is logged only when the change was applied, since the peer then does not learn
    // that it took effect.
    if (reply.ok) log::debug(kTarget, "control socket: {}", e.full());
  }
}

void serve_control_socket(std::string path, int listener, std::shared_ptr<std::atomic<bool>> stop,
                          ControlContext ctx) {
  while (!stop->load(std::memory_order_acquire)) {
    pollfd p{listener, POLLIN, 0};
    int n = ::poll(&p, 1, kPollMs);
    // A timeout or an interrupted poll leads back to the stop flag.
    if (n <= 0) continue;
    // The listener is non-blocking, so a connection that vanished after poll() gives EAGAIN and
    // the thread does not get stuck here.
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // With an error such as running out of descriptors the connection stays pending and poll()
      // would return at once, so the loop pauses after logging and does not spin.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log::warn(kTarget, "control socket accept: {}", std::strerror(errno));
        ::poll(nullptr, 0, kPollMs);
      }
      continue;
    }
    // An exception leaving the thread function would end the process; caught here, it costs one
    // connection, which is still closed below.
    try {
      serve_one(conn, ctx);
    } catch (...) {
    }
    ::close(conn);
  }
  ::unlink(path.c_str());
  ::close(listener);
}

}  // namespace

// The closure shares ownership of the filter, so it lives as long as the target does. The list
// name is ignored because handle_control_request has already matched it to the mode.
ControlTarget ControlTarget::local(std::shared_ptr<AppFilter> filter) {
  return ControlTarget{[filter = std::move(filter)](const std::string&, const std::vector<std::string>& cgroups) {
    filter->update(cgroups);
  }};
}

namespace {

// "sync": the rules loaded again with the list in force, so that they take in the cgroups that
// exist now, and a confirmation that the one cgroup given lies within that list.
ControlReply sync_request(const ControlContext& ctx, uint32_t peer_uid,
                          const ControlRequest& request) {
  try {
    if (request.values.size() != 1) throw Error("sync names exactly one cgroup");
    const std::string& cgroup = request.values.front();
    if (!caller_may_name(cgroup, peer_uid, ctx.cgroup_root) || cgroup.find('/') == std::string::npos)
      throw Error(fmt::format("uid {} may only name cgroups under {}/, and {} is not there",
                              peer_uid, user_slice_path(peer_uid), cgroup));
    const std::string path = parse_cgroup_path(cgroup).path;
    std::vector<std::string> list;
    {
      std::lock_guard lk(ctx.list->mu);
      list = ctx.list->cgroups;
    }
    bool covered = false;
    for (const auto& entry : list) {
      std::string e;
      try {
        e = parse_cgroup_path(entry).path;
      } catch (const Error&) {
        continue;
      }
      if (path == e || (path.starts_with(e) && path[e.size()] == '/')) covered = true;
    }
    if (!covered) throw Error(fmt::format("{} is not in the tunnel's application list", path));
    ctx.target.apply("include", list);
    return ControlReply{true, std::nullopt, list.size()};
  } catch (const Error& e) {
    return ControlReply{false, e.full(), 0};
  }
}

// "apps": the filter's list replaced by the given applications and cgroups, in the list the
// tunnel was started with.
ControlReply apps_request(const ControlContext& ctx, uint32_t peer_uid,
                          const ControlRequest& request) {
  try {
    const std::string expected = ctx.mode == AppsMode::allow ? "include" : "exclude";
    if (request.list != expected)
      throw Error(fmt::format(
          "{}_apps cannot be applied to the running tunnel (it uses {}_apps); reconnect to switch mode",
          request.list, expected));
    if (ctx.mode == AppsMode::deny && request.values.empty())
      throw Error(
          "removing the last excluded app requires a reconnect: mode=global without exclude_apps "
          "tunnels the whole system");
    std::vector<std::string> cgroups = ctx.resolve(ctx.mode, request.values);
    // An application name the resolution kept (not running now) passes: the filter resolves
    // it under the caller's slice alone.
    for (const auto& c : cgroups) {
      if (!caller_may_name(c, peer_uid, ctx.cgroup_root))
        throw Error(fmt::format("uid {} may only name cgroups under {}/, and {} is not there",
                                peer_uid, user_slice_path(peer_uid), c));
    }
    ctx.target.apply(request.list, cgroups);
    {
      std::lock_guard lk(ctx.list->mu);
      ctx.list->cgroups = cgroups;
    }
    try {
      FilterState filter{std::string(filter_mode_word(ctx.mode)), cgroups};
      update_state_file(state_location(ctx.config), [&](State& s) { s.filter = filter; });
    } catch (const Error& e) {
      log::warn(kTarget, "control socket: cannot update state: {}", e.full());
    }
    return ControlReply{true, std::nullopt, cgroups.size()};
  } catch (const Error& e) {
    return ControlReply{false, e.full(), 0};
  }
}

// What an op needs of the running tunnel's application filter.
enum class FilterNeed { any_list, include_list };

// The ops of the control socket, one row an op. Every op is open to the same callers (root and
// the tunnel's owner, checked before a byte is read); `needs` is what the op asks of the tunnel,
// refused with `refusal` otherwise, and each handler checks that the cgroups it is given lie
// where the caller may name them.
struct ControlOp {
  std::string_view op;
  FilterNeed needs;
  std::string_view refusal;
  ControlReply (*serve)(const ControlContext& ctx, uint32_t peer_uid, const ControlRequest& request);
};

constexpr ControlOp kControlOps[] = {
    {"apps", FilterNeed::any_list,
     "the running tunnel has no per-application filter; reconnect to install one", apps_request},
    {"sync", FilterNeed::include_list,
     "only a tunnel with include_apps routes chosen applications; nothing to confirm", sync_request},
};

bool filter_meets(AppsMode mode, FilterNeed need) {
  return need == FilterNeed::any_list ? mode != AppsMode::off : mode == AppsMode::allow;
}

}  // namespace

ControlReply handle_control_request(const ControlContext& ctx, uint32_t peer_uid,
                                    const ControlRequest& request) {
  const auto* row = std::find_if(std::begin(kControlOps), std::end(kControlOps),
                                 [&](const ControlOp& o) { return o.op == request.op; });
  if (row == std::end(kControlOps))
    return ControlReply{false, fmt::format("unknown operation {}", quote_debug(request.op)), 0};
  if (!filter_meets(ctx.mode, row->needs)) return ControlReply{false, std::string(row->refusal), 0};
  return row->serve(ctx, peer_uid, request);
}

ControlServer::ControlServer(std::string path, int listener, ControlTarget target, AppsMode mode,
                             Config config, uint32_t owner_uid)
    : path_(std::move(path)), stop_(std::make_shared<std::atomic<bool>>(false)) {
  ControlContext ctx;
  ctx.mode = mode;
  ctx.owner_uid = owner_uid;
  ctx.target = std::move(target);
  ctx.config = std::move(config);
  ctx.cgroup_root = cgroup_root();
  ctx.list->cgroups = ctx.config.filter_cgroups;
  ctx.resolve = [root = ctx.cgroup_root, owner_uid](AppsMode m,
                                                    const std::vector<std::string>& values) {
    AppsSystem sys = AppsSystem::host();
    sys.uid = owner_uid;     // the user the tunnel acts for (target_user() at start)
    sys.cgroup_root = root;  // the filter's, where the rule looks for top-level cgroups too
    return resolve_app_entries(m, values, sys).cgroups;
  };
  try {
    thread_ = std::thread(serve_control_socket, path_, listener, stop_, std::move(ctx));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

ControlServer::~ControlServer() { stop(); }

// Can be called again, as the destructor does: a joined thread is no longer joinable. When idle it
// waits at most about one poll interval.
void ControlServer::stop() noexcept {
  stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

std::unique_ptr<ControlServer> start_control_server(const Config& config, ControlTarget target,
                                                    AppsMode mode) {
  // Without an app filter there is no list to change, so callers must expect a null result.
  if (mode == AppsMode::off || config.instance) return nullptr;
  const std::string path = join_path(config.state_dir, "control.sock");
  int fd = bind_listener(path);
  if (fd < 0) {
    // Only an address in use may mean a leftover file. If nobody answers on it, the file is
    // removed and bind is tried once more.
    if (errno != EADDRINUSE) throw_os_error("bind " + path);
    if (someone_listens(path))
      throw Error(fmt::format("another velmora tunnel already listens on {}", path));
    ::unlink(path.c_str());
    fd = bind_listener(path);
    if (fd < 0) throw_os_error("bind " + path);
  }
  // Connecting needs write permission on the socket file. A root tunnel opens it to everyone so
  // that its owner can connect, and serve_one then decides by uid.
  if (::chmod(path.c_str(), ::geteuid() == 0 ? 0666 : 0600) != 0) {
    int err = errno;
    ::close(fd);
    throw_os_error("chmod " + path, err);
  }
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    throw Error("make the control socket non-blocking", Error::os(err));
  }
  // Created last, because its thread starts accepting at once. Under sudo the owner is the account
  // behind the call, so that user can update a tunnel running as root.
  auto server = std::make_unique<ControlServer>(path, fd, std::move(target), mode, config,
                                                target_user().uid);
  log::info(kTarget, "control socket {} is ready for live app-list updates", path);
  return server;
}

}  // namespace velmora
