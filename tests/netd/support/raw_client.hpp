// A bare client of the daemon's socket for tests: a connection made by a child process running
// with the given uid (the daemon reads the peer's credentials at connect time), then either one
// line sent and everything the daemon wrote back before it closed (or before 15 seconds
// passed), or the caller's own dialogue over the connection.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/fdpass.hpp"
#include "common/unique_fd.hpp"

namespace velmora::testing {

// The connection, or none when the child could not take the uid or connect. The child uses raw
// system calls only (the uid changes for it alone) and hands the socket back.
inline UniqueFd raw_connect(const std::string& socket_path, uid_t uid) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    if (uid != 0 && (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                     ::syscall(SYS_setresuid, uid, uid, uid) != 0))
      ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, socket_path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(2);
    // send_fds allocates, which a child of a threaded test must not.
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 4);
  }
  ::close(pair[1]);
  UniqueFd fd;
  if (pid > 0) {
    try {
      auto fds = recv_fds(pair[0], 1);
      if (!fds.empty()) fd = std::move(fds.front());
    } catch (...) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pair[0]);
  if (fd) {
    timeval tv{15, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

struct RawExchange {
  bool connected = false;
  std::string reply;  // the bytes received, up to the daemon's close
};

inline RawExchange raw_exchange(const std::string& socket_path, uid_t uid, const std::string& bytes,
                                bool newline = true) {
  RawExchange r;
  UniqueFd fd = raw_connect(socket_path, uid);
  if (!fd) return r;
  r.connected = true;
  std::string all = bytes;
  if (newline) all.push_back('\n');
  size_t done = 0;
  while (done < all.size()) {
    ssize_t n = ::send(fd.get(), all.data() + done, all.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    r.reply.append(buf, static_cast<size_t>(n));
  }
  return r;
}

}  // namespace velmora::testing
