#include "netd/support/user_clients.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "common/fdpass.hpp"
#include "common/jsonline.hpp"

namespace velmora::testing {

namespace {

// The children keep to system calls and our own small readers: the test process has other
// threads.
bool become(uid_t uid) {
  return uid == 0 || (::syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
                      ::syscall(SYS_setresuid, uid, uid, uid) == 0);
}

int connect_to(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The daemon's next reply line, or none.
std::optional<std::string> reply_line(int sock) {
  try {
    return read_json_line(sock);
  } catch (...) {
    return std::nullopt;
  }
}

// The one descriptor behind the reply, or -1.
int recv_fd(int sock) {
  try {
    auto fds = recv_fds(sock, 1);
    return fds.size() == 1 ? fds[0].release() : -1;
  } catch (...) {
    return -1;
  }
}

int64_t now_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

UserTunSession::UserTunSession(const std::string& socket_path, uid_t uid, const std::string& request,
                               bool persist) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
  std::string line = request + "\n";
  std::vector<char> buf(70000);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    int in = down[0], out = up[1];
    auto report = [&](char status, const char* text, size_t n) {
      uint32_t len = static_cast<uint32_t>(n);
      write_all(out, &status, 1);
      write_all(out, &len, sizeof len);
      write_all(out, text, n);
    };
    if (!become(uid)) {
      report('-', "setresuid", 9);
      ::_exit(1);
    }
    int sock = connect_to(socket_path.c_str());
    if (sock < 0 || !write_all(sock, line.data(), line.size())) {
      report('-', "connect", 7);
      ::_exit(1);
    }
    auto reply = reply_line(sock);
    if (!reply) {
      report('-', "no reply", 8);
      ::_exit(1);
    }
    int tun = recv_fd(sock);
    if (tun < 0) {
      report('-', reply->data(), reply->size());
      ::_exit(1);
    }
    if (persist && (::ioctl(tun, TUNSETPERSIST, 1) != 0 || ::ioctl(tun, TUNSETOWNER, uid) != 0)) {
      report('-', "TUNSETPERSIST/TUNSETOWNER refused", 33);
      ::_exit(1);
    }
    report('+', reply->data(), reply->size());
    for (char op; read_all(in, &op, 1);) {
      bool ok = false;
      if (op == 'd') {
        const char down_line[] = "{\"op\":\"down\"}\n";
        ok = write_all(sock, down_line, sizeof down_line - 1) && reply_line(sock);
      } else if (op == 'c') {
        ok = ::close(sock) == 0;
        sock = -1;
      } else if (op == 'w') {
        uint16_t len;
        ok = read_all(in, &len, sizeof len) && read_all(in, buf.data(), len) &&
             ::write(tun, buf.data(), len) == len;
      }
      char status = ok ? '+' : '-';
      write_all(out, &status, 1);
    }
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
  char status = '-';
  uint32_t len = 0;
  if (read_all(from_child_, &status, 1) && read_all(from_child_, &len, sizeof len) && len < buf.size() &&
      read_all(from_child_, buf.data(), len)) {
    (status == '+' ? reply_ : failure_).assign(buf.data(), len);
    holds_ = status == '+';
  }
}

UserTunSession::~UserTunSession() {
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool UserTunSession::command(char op, const std::vector<uint8_t>& data) {
  if (!holds_) return false;
  std::string msg(1, op);
  if (op == 'w') {
    uint16_t len = static_cast<uint16_t>(data.size());
    msg.append(reinterpret_cast<const char*>(&len), sizeof len);
    msg.append(data.begin(), data.end());
  }
  char status = '-';
  return write_all(to_child_, msg.data(), msg.size()) && read_all(from_child_, &status, 1) && status == '+';
}

bool UserTunSession::send_down() { return command('d'); }
bool UserTunSession::close_connection() { return command('c'); }
bool UserTunSession::write_packet(const std::vector<uint8_t>& packet) { return command('w', packet); }

CrowdResult connection_crowd(const std::string& socket_path, uid_t uid, size_t count,
                             std::chrono::milliseconds trickle, std::chrono::milliseconds watch) {
  constexpr size_t kReplyCap = 512;
  int out[2];
  CrowdResult result;
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  std::vector<int> fds(count, -1);
  std::vector<int64_t> closed(count, -1);
  std::vector<char> replies(count * kReplyCap);
  std::vector<uint16_t> reply_len(count, 0);
  std::vector<pollfd> polls(count);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (!become(uid)) ::_exit(1);
    const int64_t start = now_ms();
    char connected = 1;
    for (size_t i = 0; i < count; ++i) {
      fds[i] = connect_to(socket_path.c_str());
      if (fds[i] < 0) connected = 0;
    }
    int64_t next_trickle = start + trickle.count();
    for (int64_t now = now_ms(); now - start < watch.count(); now = now_ms()) {
      if (trickle.count() > 0 && now >= next_trickle) {
        for (size_t i = 0; i < count; ++i)
          if (closed[i] < 0 && fds[i] >= 0) (void)!::send(fds[i], " ", 1, MSG_NOSIGNAL);
        next_trickle += trickle.count();
      }
      size_t open = 0;
      for (size_t i = 0; i < count; ++i) {
        polls[i] = {closed[i] < 0 ? fds[i] : -1, POLLIN, 0};
        if (closed[i] < 0 && fds[i] >= 0) ++open;
      }
      if (open == 0) break;
      int64_t wait = start + watch.count() - now;
      if (trickle.count() > 0) wait = std::min(wait, next_trickle - now);
      if (::poll(polls.data(), count, static_cast<int>(std::max<int64_t>(wait, 0))) <= 0) continue;
      for (size_t i = 0; i < count; ++i) {
        if (!polls[i].revents) continue;
        char buf[256];
        ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          size_t take = std::min<size_t>(static_cast<size_t>(n), kReplyCap - reply_len[i]);
          std::memcpy(&replies[i * kReplyCap + reply_len[i]], buf, take);
          reply_len[i] = static_cast<uint16_t>(reply_len[i] + take);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          closed[i] = now_ms() - start;
        }
      }
    }
    write_all(out[1], &connected, 1);
    for (size_t i = 0; i < count; ++i) {
      write_all(out[1], &closed[i], sizeof closed[i]);
      write_all(out[1], &reply_len[i], sizeof reply_len[i]);
      write_all(out[1], &replies[i * kReplyCap], reply_len[i]);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  char connected = 0;
  if (read_all(out[0], &connected, 1)) {
    result.connected = connected == 1;
    for (size_t i = 0; i < count; ++i) {
      int64_t ms;
      uint16_t len;
      if (!read_all(out[0], &ms, sizeof ms) || !read_all(out[0], &len, sizeof len)) break;
      std::string reply(len, '\0');
      if (!read_all(out[0], reply.data(), len)) break;
      result.closed_after.push_back(ms < 0 ? std::nullopt : std::optional(std::chrono::milliseconds(ms)));
      result.replies.push_back(std::move(reply));
    }
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

}  // namespace velmora::testing
