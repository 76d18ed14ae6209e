#include "netd/client.hpp"

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fdpass.hpp"
#include "common/jsonline.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "netd/install.hpp"
#include "netd/paths.hpp"
#include "ssh/session.hpp"
#include "text/context.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTarget = "velmora::netd";

// Zero seconds means no limit. The limit holds for each socket call, not for a whole exchange.
void set_timeouts(int fd, int read_seconds, int write_seconds) {
  timeval r{read_seconds, 0}, w{write_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

UniqueFd connect_daemon() {
  const std::string path = netd_socket_path();
  return with_context(fmt::format("connect to velmora-netd at {}", path), [&] {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Error::os(errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, since the last byte is needed for the NUL
    // that the zeroed struct provides.
    if (path.size() >= sizeof sa.sun_path) throw Error("the path is too long for a socket");
    std::memcpy(sa.sun_path, path.data(), path.size());
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw Error::os(errno);
    // The peer is checked before anything is sent, so a listener that is not root sees no request.
    check_netd_peer(fd.get(), path);
    return fd;
  });
}

template <class T>
std::vector<std::string> texts(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.to_string());
  return out;
}

// The version check of an opening: a daemon that does not answer or speaks another protocol
// is updated, at most twice.
void ensure_current_protocol() {
  std::optional<uint32_t> version;
  try {
    version = query_netd_version();
  } catch (const Error& e) {
    log::warn(kTarget, "cannot query velmora-netd version: {:#}; updating it", e);
    update_netd();
    // A failure of this second query is not caught; it ends the opening with its context.
    version = with_context("query updated helper version", [] { return query_netd_version(); });
  }
  // After a failed first query the daemon has been updated once already; a version that still
  // differs leads to the second and last update below.
  if (*version == kNetdProtocolVersion) return;
  log::warn(kTarget, "velmora-netd protocol {} is older than {}; updating it", *version,
            kNetdProtocolVersion);
  update_netd();
  version = with_context("query updated helper version", [] { return query_netd_version(); });
  if (*version != kNetdProtocolVersion)
    throw Error(fmt::format("velmora-netd still reports protocol {} after update (expected {}); "
                            "check 'systemctl status velmora-netd.socket'",
                            *version, kNetdProtocolVersion));
}

// Replies of earlier exchanges that ran out of time are read and dropped first, so that every
// exchange reads its own reply.
void drain_unanswered(NetdSession& session, int& unanswered) {
  while (unanswered > 0) {
    recv_netd_reply(session.socket.get());
    // The count drops only after a reply has been read. If the read times out, the rest stays
    // counted for the next call.
    --unanswered;
  }
}

}  // namespace

// The credentials come from the kernel, not from a message. On a connected Unix stream socket they
// are those recorded when the peer called listen().
void check_netd_peer(int fd, const std::string& path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    throw Error("read the daemon's credentials", Error::os(errno));
  if (cred.uid != 0)
    throw Error(fmt::format("velmora-netd at {} does not run as root (uid {})", path, cred.uid));
}

void check_tun_descriptor(int fd, const std::string& name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Error("look at the TUN descriptor", Error::os(errno));
  // Character device 10:200 is /dev/net/tun.
  if (!S_ISCHR(st.st_mode) || ::major(st.st_rdev) != 10 || ::minor(st.st_rdev) != 200)
    throw Error("velmora-netd sent a descriptor that is not a TUN device");
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // An open /dev/net/tun need not be attached to an interface; the ioctl fails when it is not,
  // which the device number alone cannot show.
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0)
    throw Error("velmora-netd sent a TUN descriptor without a device", Error::os(errno));
  // strnlen bounds the read if the name fills the array without a NUL.
  std::string got(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  if (got != name) throw Error(fmt::format("velmora-netd sent TUN {} instead of {}", got, name));
}

UpRequest build_up_request(const Config& config, Ipv6Mode ipv6, const ServerAddresses* server) {
  UpRequest r;
  r.tun_name = config.tun_name;
  r.tun_addr = config.tun_addr.to_string();
  r.tun_addr6 = config.tun_addr6.to_string();
  r.mtu = config.mtu;
  r.mode = std::string(to_text(config.mode));
  r.routes = texts(config.routes);
  r.exclude_routes = texts(config.exclude_routes);
  r.exclude_apps = config.exclude_apps;
  r.local_cgroups = config.filter_cgroups;
  r.ipv6 = ipv6 == Ipv6Mode::on ? "on" : ipv6 == Ipv6Mode::block ? "block" : "off";
  r.dns_mode = config.dns_mode == DnsMode::override ? "override" : "off";
  r.dns_servers = texts(config.dns_servers);
  if (server) {
    r.ssh_bypass_v4 = texts(server->ipv4_addrs);
    r.ssh_bypass_v6 = texts(server->ipv6_addrs);
  }
  return r;
}

uint32_t query_netd_version() {
  UniqueFd fd = connect_daemon();
  set_timeouts(fd.get(), kNetdQuerySeconds, kNetdQuerySeconds);
  with_context("send helper version request",
               [&] { send_first_message(fd.get(), NetdFirstMessage{.op = "version", .up = {}}); });
  NetdReply reply =
      with_context("read helper version reply", [&] { return recv_netd_reply(fd.get()); });
  return reply.version;
}

NetdSession connect_netd_session(const Config& config, Ipv6Mode ipv6, const ServerAddresses* server) {
  ensure_netd_installed();
  ensure_current_protocol();

  // Every failure from here on closes the socket, so the daemon keeps nothing.
  UniqueFd fd = connect_daemon();
  set_timeouts(fd.get(), kNetdConnectSeconds, kNetdConnectSeconds);
  const NetdFirstMessage request{.op = "up", .up = build_up_request(config, ipv6, server)};
  with_context("send helper request", [&] { send_first_message(fd.get(), request); });
  NetdReply reply = with_context("read helper reply", [&] { return recv_netd_reply(fd.get()); });
  if (reply.version != kNetdProtocolVersion)
    throw Error(fmt::format("velmora-netd changed protocol during connect ({} != {}); stop the "
                            "tunnel and retry",
                            reply.version, kNetdProtocolVersion));
  if (!reply.ok) throw Error(fmt::format("velmora-netd: {}", reply_error_text(reply)));
  std::vector<UniqueFd> fds =
      with_context("receive TUN fd from helper", [&] { return recv_fds(fd.get(), 1); });
  std::optional<UniqueFd> first;
  if (!fds.empty()) first.emplace(std::move(fds.front()));
  UniqueFd tun = require_netd_tun_fd(std::move(first));
  if (reply.tun && *reply.tun != config.tun_name)
    throw Error(fmt::format("velmora-netd created TUN {} instead of {}", *reply.tun, config.tun_name));
  check_tun_descriptor(tun.get(), config.tun_name);
  set_timeouts(fd.get(), 0, 0);
  log::info(kTarget, "velmora-netd created TUN {}", reply.tun ? *reply.tun : std::string("?"));
  return NetdSession{config.tun_name, std::move(fd), std::move(tun)};
}

std::optional<Error> check_netd_session(NetdSession& session) {
  char byte;
  // MSG_PEEK leaves a waiting byte for the reader it belongs to, and MSG_DONTWAIT keeps the check
  // from blocking. A byte, or nothing yet, means the connection stands; 0 means that the peer
  // closed it.
  ssize_t n = ::recv(session.socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return std::nullopt;
  if (n == 0) return Error("velmora-netd exited");
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return Error(fmt::format("velmora-netd connection: {}", Error::os(errno).message()));
}

void send_app_filter_update(NetdSession& session, const std::string& list,
                            const std::vector<std::string>& values) {
  int fd = session.socket.get();
  set_timeouts(fd, kNetdQuerySeconds, kNetdQuerySeconds);
  // The destructor lifts the timeouts on each way out, exceptions included. It holds only the
  // descriptor's number and does not close it.
  struct Clear {
    int fd;
    ~Clear() { set_timeouts(fd, 0, 0); }
  } clear{fd};
  int& unanswered = session.unanswered;
  with_context("read app filter update reply", [&] { drain_unanswered(session, unanswered); });
  nlohmann::json command = {{"list", list}, {"op", "update-apps"}, {"values", values}};
  with_context("send app filter update", [&] { send_json_value(fd, command); });
  // Counted between send and read: if the read times out, the count stays at 1, and the next
  // update drops that late reply before it sends its own command.
  ++unanswered;
  NetdReply reply =
      with_context("read app filter update reply", [&] { return recv_netd_reply(fd); });
  --unanswered;
  // Both tests follow the decrement because the reply has been consumed; a refusal leaves nothing
  // to drain.
  if (reply.version != kNetdProtocolVersion)
    throw Error(fmt::format("velmora-netd reported protocol {} while applying the app list "
                            "(expected {}); reconnect to update the helper",
                            reply.version, kNetdProtocolVersion));
  if (!reply.ok) throw Error(fmt::format("velmora-netd: {}", reply_error_text(reply)));
}

void close_netd_session(NetdSession& session) noexcept {
  int fd = session.socket.get();
  if (fd < 0) return;
  // Exceptions are swallowed because one that left this noexcept function would end the process. A
  // failed send does not skip the read below.
  try {
    send_json_value(fd, nlohmann::json{{"op", "down"}});
  } catch (...) {
  }
  // Bounds the wait for the answer, whose content is not used.
  timeval r{kNetdQuerySeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  try {
    recv_netd_reply(fd);
  } catch (...) {
  }
}

void ask_netd_cleanup() noexcept {
  try {
    UniqueFd fd = connect_daemon();
    set_timeouts(fd.get(), kNetdQuerySeconds, kNetdQuerySeconds);
    send_first_message(fd.get(), NetdFirstMessage{.op = "down", .up = {}});
    recv_netd_reply(fd.get());
  } catch (const Error& e) {
    log::debug(kTarget, "velmora-netd clean-up: {:#}", e);
  }
}

std::optional<Error> SharedNetdSession::check() {
  // A session in use by an update or a close counts as alive, so the check does not wait for the
  // lock. A loss found here is kept in `lost_` for close().
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || closed_) return std::nullopt;
  auto e = check_netd_session(session_);
  if (e) lost_ = true;
  return e;
}

void SharedNetdSession::update_apps(const std::string& list, const std::vector<std::string>& values) {
  // Waits a bounded time for the lock, then reports the session as busy. `closed_` is read only
  // under the lock, because close() may have run during the wait.
  std::unique_lock lock(mutex_, std::chrono::seconds(kNetdQuerySeconds));
  if (!lock.owns_lock()) throw Error("the velmora-netd session is busy; try again");
  if (closed_) throw Error("the velmora-netd session is closed");
  send_app_filter_update(session_, list, values);
}

void SharedNetdSession::close() noexcept {
  // Waits for a running update to end. Setting `closed_` makes later checks and closes do nothing
  // and later updates fail.
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // A lost connection cannot carry the "down" request, so its socket is closed and the clean-up is
  // asked for over a new one.
  if (lost_) {
    session_.socket.reset();
    ask_netd_cleanup();
    return;
  }
  // The "down" exchange needs the socket, so the reset comes after it.
  close_netd_session(session_);
  session_.socket.reset();
}

}  // namespace velmora
