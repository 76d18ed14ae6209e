// `velmora up` as root under a burst of new connections: every SYN an application sends into the
// tunnel is taken at once, so the client's kernel never has to send one again (each time it does,
// the connection waits a second).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc/child.hpp"
#include "tunnel/support/tunnel_bed.hpp"

using namespace velmora;
using velmora::testing::in_netns;
using velmora::testing::kTargetIp;
using velmora::testing::SshTestBed;
using velmora::testing::TcpResponder;
using velmora::testing::TunnelBed;

namespace {

constexpr uint16_t kBurstPort = 8090;
constexpr size_t kBurst = 500;

// SYNs the kernel of namespace `ns` has sent again, so far.
uint64_t syn_retransmissions(const std::string& ns) {
  auto o = proc::run_output_blocking(
      {.program = "ip", .args = {"netns", "exec", ns, "nstat", "-asz", "TcpExtTCPSynRetrans"}});
  EXPECT_TRUE(o.status.success()) << o.err;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    std::string name;
    uint64_t value = 0;
    if (std::istringstream(line) >> name >> value && name == "TcpExtTCPSynRetrans") return value;
  }
  ADD_FAILURE() << "no TcpExtTCPSynRetrans in: " << o.out;
  return 0;
}

// Opens `n` connections from namespace `ns` to address:port all at once, sends each a request
// and reads its answer to the end; how many were answered with "HTTP/1.0 200".
size_t burst(const std::string& ns, const std::string& address, uint16_t port, size_t n) {
  auto fds = in_netns(ns, [n] {
    std::vector<int> v;
    for (size_t i = 0; i < n; ++i) v.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    return v;
  });
  sockaddr_storage sa{};
  socklen_t len = velmora::testing::socket_address(address, port, sa);
  enum State { connecting, reading, done };
  std::vector<State> state(n, connecting);
  std::vector<std::string> got(n);
  for (int fd : fds) {
    EXPECT_GE(fd, 0);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t left = n;
  while (left && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    std::vector<size_t> index;
    for (size_t i = 0; i < n; ++i) {
      if (state[i] == done) continue;
      p.push_back({fds[i], static_cast<short>(state[i] == connecting ? POLLOUT : POLLIN), 0});
      index.push_back(i);
    }
    if (::poll(p.data(), p.size(), 1000) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      size_t i = index[k];
      if (state[i] == connecting) {
        int err = 0;
        socklen_t l = sizeof err;
        ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &l);
        std::string_view request = "GET / HTTP/1.0\r\n\r\n";
        if (err || ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(request.size())) {
          state[i] = done;
          --left;
        } else {
          state[i] = reading;
        }
        continue;
      }
      char buf[512];
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        got[i].append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        state[i] = done;
        --left;
      }
    }
  }
  size_t answered = 0;
  for (size_t i = 0; i < n; ++i) {
    answered += got[i].starts_with("HTTP/1.0 200");
    ::close(fds[i]);
  }
  return answered;
}

TEST(Burst, NewConnectionsAtOnceLoseNoSyn) {
  std::signal(SIGPIPE, SIG_IGN);
  TunnelBed bed;
  bed.start();
  // A target with a deep listen queue, checked from its own namespace first: a queue that
  // overflowed there would lose SYNs that no tunnel is to blame for.
  TcpResponder target(bed.ssh().target_ns(), kTargetIp, kBurstPort,
                      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const std::string target_ns = bed.ssh().target_ns();
  uint64_t before = syn_retransmissions(target_ns);
  ASSERT_EQ(burst(target_ns, kTargetIp, kBurstPort, kBurst), kBurst);
  ASSERT_EQ(syn_retransmissions(target_ns), before) << "the target itself loses SYNs";

  ASSERT_TRUE(bed.up()) << bed.log_text();
  ASSERT_EQ(burst(bed.ssh().client_ns(), kTargetIp, kBurstPort, 20), 20u) << bed.log_text();
  const std::string client_ns = bed.ssh().client_ns();
  for (int round = 0; round < 2; ++round) {
    before = syn_retransmissions(client_ns);
    EXPECT_EQ(burst(client_ns, kTargetIp, kBurstPort, kBurst), kBurst) << "round " << round;
    EXPECT_EQ(syn_retransmissions(client_ns), before) << "round " << round;
  }
}

}  // namespace
