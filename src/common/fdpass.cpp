/*
 * Moves descriptors over a socket with one sendmsg and one recvmsg, each carrying a single data
 * byte. That byte lets recv_fds tell a message without descriptors from a closed peer, since a
 * stream read of 0 bytes means the end. Received descriptors go into UniqueFd at once, so those
 * not returned get closed.
 */
#include "common/fdpass.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.hpp"

namespace velmora {

void send_fds(int socket, std::span<const int> fds) {
  char data = 0;
  iovec iov{&data, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    size_t bytes = sizeof(int) * fds.size();
    // CMSG_SPACE includes the trailing padding and sizes the buffer; CMSG_LEN below leaves it out,
    // and the receiver derives its count from that length.
    control.assign(CMSG_SPACE(bytes), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    if (!header) throw Error("CMSG_FIRSTHDR failed");
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(bytes);
    std::memcpy(CMSG_DATA(header), fds.data(), bytes);
  }
  while (true) {
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n >= 0) return;
    if (errno != EINTR) throw_socket_error(errno);
  }
}

std::vector<UniqueFd> recv_fds(int socket, size_t max) {
  char data = 0;
  iovec iov{&data, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for `max` descriptors; a larger delivery is cut by the kernel (MSG_CTRUNC), and what
  // arrives beyond `max` in the buffer's padding is closed below.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (max == 0 ? 1 : max)), 0);
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  do {
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_socket_error(errno);

  std::vector<UniqueFd> out;
  std::vector<UniqueFd> surplus;
  for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    // With a CMSG_LEN(0) of 16 and a cmsg_len of 24, count is (24 - 16) / 4 = 2, so when max is 1
    // the second descriptor goes to surplus.
    size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* p = CMSG_DATA(h);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, p + i * sizeof(int), sizeof fd);
      if (out.size() < max)
        out.emplace_back(fd);
      else
        surplus.emplace_back(fd);  // closed when this call returns
    }
  }
  if (n == 0) throw_peer_closed();
  return out;
}

}  // namespace velmora
