/*
 * Passes descriptors over a Unix socket pair within one process and checks their order, their
 * flags and what becomes of those the receiver did not ask for. Probe sockets make leaks visible,
 * since the far end sees the end of the stream only once no copy of the near end is left.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/fdpass.hpp"
#include "common/support/socket_pair.hpp"

using namespace velmora;

namespace {

struct FdPass : SocketPair {
  // A fresh connected pair whose `near` end is passed and whose `far` end tells whether every
  // copy of `near` is closed.
  struct Probe {
    UniqueFd near, far;
  };
  static Probe probe() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
  static bool all_copies_closed(const Probe& p) {
    char c;
    // 0 means end of stream; while a copy is still open, MSG_DONTWAIT makes this -1 instead of
    // blocking.
    return ::recv(p.far.get(), &c, 1, MSG_DONTWAIT) == 0;
  }
  // A passed descriptor gets a new number but refers to the same socket, so the inode identifies
  // it.
  static ino_t inode(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_ino;
  }
};

}  // namespace

TEST_F(FdPass, EmptyListSendsTheDataByteAlone) {
  send_fds(a.get(), {});
  EXPECT_TRUE(recv_fds(b.get(), 1).empty());
  char c;
  EXPECT_LT(::recv(b.get(), &c, 1, MSG_DONTWAIT), 0);  // exactly one byte was sent
}

TEST_F(FdPass, DescriptorsArriveInOrderCloseOnExec) {
  Probe p[3] = {probe(), probe(), probe()};
  int fds[3] = {p[0].near.get(), p[1].near.get(), p[2].near.get()};
  send_fds(a.get(), fds);
  auto got = recv_fds(b.get(), 3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(inode(got[i].get()), inode(fds[i])) << i;
    // The sender's descriptors are still open in this same process, so a received copy must have
    // another number.
    EXPECT_NE(got[i].get(), fds[i]);
    EXPECT_TRUE(::fcntl(got[i].get(), F_GETFD) & FD_CLOEXEC) << i;
  }
}

TEST_F(FdPass, SurplusDescriptorsAreClosed) {
  Probe p[3] = {probe(), probe(), probe()};
  int fds[3] = {p[0].near.get(), p[1].near.get(), p[2].near.get()};
  send_fds(a.get(), fds);
  auto got = recv_fds(b.get(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(inode(got[0].get()), inode(fds[0]));
  // Needed before the checks below, as the originals would keep all three streams open.
  for (auto& x : p) x.near.reset();  // the sender's copies
  EXPECT_FALSE(all_copies_closed(p[0]));  // still held by `got`
  EXPECT_TRUE(all_copies_closed(p[1]));
  EXPECT_TRUE(all_copies_closed(p[2]));
}

TEST_F(FdPass, PeerClosed) {
  a.reset();
  try {
    recv_fds(b.get(), 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "peer closed the connection");
    EXPECT_TRUE(e.is(ErrorKind::unexpected_eof));
  }
}
