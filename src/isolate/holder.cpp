#include "isolate/holder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/fdpass.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/private_files.hpp"
#include "common/strings.hpp"
#include "isolate/broker.hpp"
#include "isolate/files.hpp"
#include "isolate/mounts.hpp"
#include "isolate/records.hpp"
#include "routes/operations.hpp"
#include "routes/route_guard.hpp"
#include "state/lock.hpp"
#include "state/state.hpp"
#include "tun/tun.hpp"

namespace velmora {

namespace {

constexpr const char* kTarget = "velmora::isolate";

// A file that cannot be read gives an empty string, which callers cannot tell from an empty file.
std::string trimmed_file(const std::string& path) {
  auto text = try_read_file(path);
  return text ? std::string(trim(*text)) : std::string();
}

// The loopback device of the new namespace.
void bring_loopback_up() {
  const ArgList args{"link", "set", "lo", "up"};
  proc::Output o = run_tool(ip_program(), args, "run ip " + join_args(args));
  if (!o.status.success())
    throw Error(fmt::format("ip {}: {}", join_args(args), lossy_trimmed(o.err)));
}

// SIGTERM or SIGHUP (from `down`, or the system going down) ends the holder as the end of its
// control channel does, with its clean-up: a byte on this pipe wakes the loop.
int g_stop_pipe[2] = {-1, -1};

void stop_handler(int) {
  // The handler can interrupt code between a failed call and its look at errno, so the value is
  // put back before returning.
  int saved = errno;
  // The pipe does not block, so a full one cannot hang the handler; the lost byte does not matter,
  // as those already waiting wake the loop.
  char b = 1;
  (void)!::write(g_stop_pipe[1], &b, 1);
  errno = saved;
}

void install_stop_signals() {
  // Without a pipe no handler is installed and the descriptors stay -1, which makes the loop poll
  // two descriptors instead of three.
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = stop_handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

struct SocketFile {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The file at `path` is still the socket this holder bound (a later holder of the same
// instance may have replaced it).
bool same_file(const std::string& path, const SocketFile& f) {
  // lstat looks at the path itself, so a symbolic link put there does not pass for the socket it
  // points to. A missing file compares as different.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
}

}  // namespace

AppArmorView AppArmorView::current() {
  AppArmorView v;
  v.euid = ::geteuid();
  return v;
}

bool read_apparmor_userns_restriction(const AppArmorView& view) {
  auto text = try_read_file(view.restrict_path);
  // A kernel without this sysctl has no such file, which counts as not restricted.
  return text && trim(*text) == "1";
}

std::optional<std::string> check_apparmor_userns(const AppArmorView& view) {
  if (view.euid == 0 || !read_apparmor_userns_restriction(view)) return std::nullopt;
  // A process under a profile of its own may have the userns rule, so it is let through, and so is
  // one whose profile cannot be read. If the kernel refuses after all, explain_userns_failure
  // describes it at the map write.
  if (trimmed_file(view.attr_current) != "unconfined") return std::nullopt;
  return std::string(
      "isolate requires unprivileged user namespaces, but AppArmor restricts them: the process is "
      "moved to the 'unprivileged_userns' profile, which denies CAP_SYS_ADMIN (needed to write "
      "uid_map and create the netns). Fix: sudo sysctl -w "
      "kernel.apparmor_restrict_unprivileged_userns=0 (persist it in /etc/sysctl.d/), or add a "
      "'userns,' rule to this binary's AppArmor profile. Alternatively use --mode global or "
      "--mode local.");
}

Error explain_userns_failure(const std::string& what, const Error& error, const AppArmorView& view) {
  // Read after the failed write, so the message names the profile the process is in now, including
  // one it was moved to by the unshare.
  auto profile = try_read_file(view.attr_current);
  return Error(
      fmt::format("{} (euid {}, apparmor profile {}, apparmor_restrict_unprivileged_userns={}). If "
                  "the profile is 'unprivileged_userns' or the sysctl is 1, unprivileged user "
                  "namespaces are restricted: run 'sudo sysctl -w "
                  "kernel.apparmor_restrict_unprivileged_userns=0', add 'userns,' to the binary's "
                  "AppArmor profile, or use --mode global/local",
                  what, ::geteuid(), profile ? std::string(trim(*profile)) : std::string("unknown"),
                  read_apparmor_userns_restriction(view) ? "true" : "false"),
      error);
}

void write_proc_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw Error(fmt::format("open {}", path), Error::os(errno));
  UniqueFd guard(fd);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is reported as EIO; going on would loop for ever with the same
    // bytes left.
    if (n <= 0) throw Error(fmt::format("write {}", path), Error::os(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void setup_user_namespace(uint32_t uid, uint32_t gid) {
  if (::unshare(CLONE_NEWUSER) != 0) {
    throw Error(fmt::format(
        "unshare(CLONE_NEWUSER): {}; unprivileged user namespaces are disabled or restricted "
        "(check kernel.unprivileged_userns_clone / AppArmor)",
        std::strerror(errno)));
  }
  try {
    // The line reads inside, outside, count: for uid 1000 it is "0 1000 1", so 1000 becomes 0 and
    // no other user is mapped. The kernel accepts a map once per namespace.
    write_proc_file("/proc/self/uid_map", fmt::format("0 {} 1\n", uid));
  } catch (const Error& e) {
    throw explain_userns_failure("write uid_map", e);
  }
  struct stat st {};
  // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this step comes
  // before it. A failure is only logged, because where the denial was needed the gid_map write
  // fails next and ends the set-up.
  if (::stat("/proc/self/setgroups", &st) == 0) {
    try {
      write_proc_file("/proc/self/setgroups", "deny\n");
    } catch (const Error& e) {
      log::warn(kTarget, "cannot disable setgroups in the new user namespace: {}", e.full());
    }
  }
  try {
    write_proc_file("/proc/self/gid_map", fmt::format("0 {} 1\n", gid));
  } catch (const Error& e) {
    throw explain_userns_failure("write gid_map", e);
  }
}

// Needs CAP_SYS_ADMIN, which an ordinary user has only after setup_user_namespace; hence the order
// of the two calls in run_namespace_holder.
void unshare_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0)
    throw Error(fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno)));
}

UniqueFd bind_broker_listener(const std::string& path) {
  const std::string parent = parent_path(path);
  if (!parent.empty()) create_dirs(parent, 0700);
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Errors are collected here instead of thrown at once, so that the old umask is back in place
  // before the function leaves.
  int err = 0;
  if (!fd) {
    // The comparison keeps room for the closing zero byte, which the zeroed structure supplies:
    // with Linux's 108-byte field the longest accepted path has 107 bytes.
    err = errno;
  } else if (path.size() >= sizeof sa.sun_path) {
    err = ENAMETOOLONG;
  } else {
    std::memcpy(sa.sun_path, path.data(), path.size());
    // Bound with a closed mask: the socket never exists with a wider mode than 0600.
    mode_t old = ::umask(0177);
    // The mask belongs to the whole process, so it is changed for this one call: 0777 without 0177
    // leaves 0600.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = errno;
    ::umask(old);
    if (err == 0 && ::listen(fd.get(), 64) != 0) err = errno;
  }
  if (err != 0) throw Error(fmt::format("bind {}", path), Error::os(err));
  if (::chmod(path.c_str(), 0600) != 0) {
    err = errno;
    fd.reset();
    throw Error(fmt::format("chmod {}", path), Error::os(err));
  }
  return fd;
}

void run_holder_loop(UniqueFd listener, UniqueFd control, RouteGuard guard, TunDevice tun,
                     std::vector<HolderBind> binds) {
  struct Cleanup {
    RouteGuard& guard;
    ~Cleanup() { undo_routes(guard); }
  } cleanup{guard};
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw Error::os(errno);
  const UniqueFd watch(watch_holder_binds(binds));
  for (;;) {
    pollfd p[4] = {{listener.get(), POLLIN, 0},
                   {control.get(), POLLIN, 0},
                   {watch.get(), POLLIN, 0},
                   {g_stop_pipe[0], POLLIN, 0}};
    int n = ::poll(p, g_stop_pipe[0] >= 0 ? 4 : 3, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("poll: {}", std::strerror(errno)));
    }
    if (n == 0 || (p[2].revents & POLLIN)) {
      char events[4096];
      while (watch.get() >= 0 && ::read(watch.get(), events, sizeof events) > 0) {
      }
      refresh_holder_binds(binds);
    }
    if (n == 0) continue;
    if (g_stop_pipe[0] >= 0 && (p[3].revents & POLLIN)) {
      log::debug(kTarget, "isolate holder: stopped by a signal");
      return;
    }
    if (p[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
      char byte;
      ssize_t got;
      do {
        got = ::read(control.get(), &byte, 1);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        log::debug(kTarget, "isolate holder: client control channel closed");
        return;
      }
    }
    if (p[0].revents & POLLIN) {
      for (;;) {
        int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK)
            log::warn(kTarget, "isolate broker accept: {}", std::strerror(errno));
          break;
        }
        UniqueFd owned(conn);
        try {
          std::thread(run_broker_connection, std::move(owned)).detach();
        } catch (const std::exception& e) {
          // The connection closes unserved; its client reports the missing reply.
          log::warn(kTarget, "isolate broker: cannot start a thread for a connection: {}", e.what());
        }
      }
    }
  }
}

void run_namespace_holder(const HolderArgs& args) {
  const uint32_t uid = ::geteuid();
  const uint32_t gid = ::getegid();

  // While this lock is held the holder lives: `down` and `run` signal only its holder.
  const std::optional<std::string> instance = holder_instance(args.prefix);
  const std::string lock_path =
      holder_lock_path_of_state_file(build_state_path(args.state_dir, instance));
  create_dirs(parent_path(lock_path), 0700);
  std::optional<RunLock> lock = RunLock::try_take(lock_path);
  if (!lock) throw Error(fmt::format("another namespace holder runs for {}", lock_path));

  // Enter the new namespaces before anything else can start a thread.
  if (uid == 0) {
    try {
      unshare_network_namespace();
      log::info(kTarget, "isolate holder: network namespace ready (root)");
    } catch (const Error&) {
      setup_user_namespace(0, gid);
      unshare_network_namespace();
      log::info(kTarget, "isolate holder: user/net namespace ready (root fallback)");
    }
  } else {
    setup_user_namespace(uid, gid);
    unshare_network_namespace();
    log::info(kTarget, "isolate holder: user/net namespace ready (uid {} -> 0, gid {} -> 0)", uid, gid);
  }
  bring_loopback_up();

  // Check the addresses and DNS servers given on the command line.
  auto tun_addr = IpNet::parse(args.tun_addr);
  if (!tun_addr || !tun_addr->is_v4()) throw Error("tun address");
  auto tun_addr6 = IpNet::parse(args.tun_addr6);
  if (!tun_addr6) throw Error("tun IPv6 address");
  std::vector<std::string> servers;
  for (const auto& text : args.dns_servers) {
    auto ip = IpAddr::parse(trim(text));
    if (!ip) throw Error("DNS server", Error("invalid IP address syntax"));
    servers.push_back(ip->to_string());
  }
  if (servers.empty()) throw Error("isolate holder requires at least one DNS server");
  const bool v6_on = args.ipv6 == "on";
  const bool v6_block = args.ipv6 == "block";

  // Create the TUN device inside and route the namespace's traffic through it.
  std::optional<TunDevice> tun;
  try {
    tun.emplace(create_tun(TunSettings{
        args.tun_name,
        asio::ip::network_v4(tun_addr->addr().to_asio().to_v4(), tun_addr->prefix()), args.mtu}));
  } catch (const Error& e) {
    throw Error(fmt::format("create TUN {} inside the isolate namespace", args.tun_name), e);
  }
  RouteGuard routes;
  if (v6_on) add_ipv6_addr(routes, *tun_addr6, tun->name());
  add_default_route_v4(routes, tun->name());
  if (v6_on) add_default_route_v6(routes, tun->name());
  if (v6_block) block_ipv6(routes);

  // Give the namespace its own mounts and bind the private resolv.conf, nsswitch.conf (and
  // passwd, group) over those in /etc.
  std::vector<HolderBind> binds = setup_holder_mounts(args.state_dir, servers, uid, gid, args.prefix);

  // Listen on the broker socket that `run` starts applications through.
  UniqueFd listener;
  try {
    listener = bind_broker_listener(args.broker);
  } catch (const Error& e) {
    throw Error("bind isolate broker", e);
  }
  SocketFile bound;
  if (struct stat st {}; ::lstat(args.broker.c_str(), &st) == 0) bound = {st.st_dev, st.st_ino};
  log::info(kTarget, "isolate holder: broker on {}", args.broker);

  UniqueFd control(args.control_fd);
  for (int fd : {control.get(), listener.get(), tun->fd()}) {
    try {
      set_cloexec(fd, true);
    } catch (...) {
    }
  }

  // Hand the TUN descriptor to `up`, then the Hello that says the holder is ready.
  Hello hello{true, std::nullopt, args.tun_name, args.broker, static_cast<uint32_t>(::getpid())};
  try {
    const int fds[1] = {tun->fd()};
    send_fds(control.get(), fds);
  } catch (const Error& e) {
    throw Error("send TUN fd to client", e);
  }
  try {
    send_holder_hello(control.get(), hello);
  } catch (const Error& e) {
    throw Error("send holder hello", e);
  }

  // Serve until the control channel closes, then remove the private files and the socket.
  install_stop_signals();
  std::optional<Error> failure;
  try {
    run_holder_loop(std::move(listener), std::move(control), std::move(routes), std::move(*tun),
                    std::move(binds));
  } catch (...) {
    failure = current_error();
  }
  tun.reset();
  remove_holder_files(args.state_dir, args.prefix);
  if (same_file(args.broker, bound)) ::unlink(args.broker.c_str());
  if (failure) throw std::move(*failure);
}

}  // namespace velmora
