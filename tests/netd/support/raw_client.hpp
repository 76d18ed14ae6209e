// A bare client of the daemon's socket for tests: one connection from a child process running
// with the given uid, one line sent, and everything the daemon wrote back before it closed (or
// before 15 seconds passed).
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace velmora::testing {

struct RawExchange {
  bool connected = false;
  std::string reply;  // the bytes received, up to the daemon's close
};

// Runs in a forked child (raw system calls only), so the uid changes for it alone.
inline RawExchange raw_exchange(const std::string& socket_path, uid_t uid, const std::string& bytes,
                                bool newline = true) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (uid != 0 && (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                     ::syscall(SYS_setresuid, uid, uid, uid) != 0))
      ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, socket_path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(2);
    (void)!::write(out[1], "C", 1);
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all = bytes;
    if (newline) all.push_back('\n');
    size_t done = 0;
    while (done < all.size()) {
      ssize_t n = ::send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      (void)!::write(out[1], buf, static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(out[1]);
  RawExchange r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.reply.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!r.reply.empty() && r.reply.front() == 'C') {
    r.connected = true;
    r.reply.erase(0, 1);
  }
  return r;
}

}  // namespace velmora::testing
