#include "control/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/private_files.hpp"
#include "common/unique_fd.hpp"
#include "config/state_root.hpp"
#include "control/records.hpp"

namespace velmora {

namespace {

// Connects; on failure returns -1 with errno set.
int connect_to(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path must also hold the final zero byte, so a path that fills it exactly is refused. errno
  // is set by hand to let the caller report this like a failed system call.
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close() may change errno, which the caller reads for its message.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// Sends one request to the first candidate socket that accepts and returns its reply (`path`:
// the socket used). Errors as for request_app_list_update, `what` naming the request.
ControlReply exchange(const std::optional<std::string>& socket,
                      const std::optional<std::string>& state_dir, const ControlRequest& request,
                      std::string_view what, std::string& path) {
  std::vector<std::string> candidates;
  auto add = [&](std::string p) {
    for (const auto& c : candidates)
      if (c == p) return;
    candidates.push_back(std::move(p));
  };
  if (socket) {
    add(*socket);
  } else {
    if (state_dir) add(join_path(*state_dir, "control.sock"));
    try {
      add(join_path(locate_state_root(), "control.sock"));
    } catch (...) {
    }
    add(join_path(kRootStateRoot, "control.sock"));
  }

  UniqueFd conn;
  std::string last;
  for (const auto& c : candidates) {
    int fd = connect_to(c);
    if (fd < 0) {
      last = fmt::format("{}: {}", c, std::strerror(errno));
      continue;
    }
    // Only a tunnel of root or of this user may be told what our applications are.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid())) {
      last = fmt::format("{}: served by uid {}, neither root nor this user", c, cred.uid);
      ::close(fd);
      continue;
    }
    conn.reset(fd);
    path = c;
    break;
  }
  if (conn.get() < 0)
    throw Error(fmt::format(
        "cannot reach a running velmora control socket ({}); the tunnel may be stopped, use "
        "mode=isolate, or run without an app list \u2014 reconnect to apply it",
        last));

  timeval tv{10, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::optional<Error> send_failure;
  try {
    send_control_request(conn.get(), request);
  } catch (const Error& e) {
    send_failure = Error(fmt::format("send {} to {}", what, path), e);
  }
  ControlReply reply;
  try {
    reply = recv_control_reply(conn.get());
  } catch (const Error& e) {
    // A refusal is answered before the request is read: it may be waiting even when the request
    // could not be sent.
    if (send_failure) throw *send_failure;
    throw Error(fmt::format("read reply from {}", path), e);
  }
  if (!reply.ok) throw Error(reply.error.value_or("unknown error"));
  return reply;
}

}  // namespace

std::string request_app_list_update(const std::optional<std::string>& socket,
                                    const std::optional<std::string>& state_dir,
                                    const std::string& list, const std::vector<std::string>& values) {
  std::string path;
  ControlReply reply = exchange(socket, state_dir, ControlRequest{"apps", list, values}, "update", path);
  return fmt::format("applied {} cgroup(s) to the running {} ({})", reply.applied,
                     list == "include" ? "include_apps allow-list" : "exclude_apps deny-list", path);
}

void confirm_app_cgroup(const std::string& socket, const std::string& cgroup) {
  std::string path;
  exchange(socket, std::nullopt, ControlRequest{"sync", "", {cgroup}}, "sync", path);
}

}  // namespace velmora
