// A thousand TCP connections held open through the tunnel at once, with `up` started under the
// soft descriptor limit that desktops and servers commonly give a process (1,024): each flow
// costs the tunnel and its ssh children descriptors, so both must lift their soft limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel/support/tunnel_bed.hpp"

using namespace velmora;
using velmora::testing::TunnelBed;

namespace {

using velmora::testing::kManyEchoPort;
using velmora::testing::ManyEcho;
// At one descriptor per flow, 1,000 flows leave only 24 of the 1,024 soft limit for everything
// else; a second descriptor per flow already exceeds it.
constexpr int kFlows = 1000;

sockaddr_in target_address(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, velmora::testing::kTargetIp, &sa.sin_addr);
  return sa;
}

TEST(DescriptorLimit, AThousandHeldConnectionsAllEcho) {
  std::signal(SIGPIPE, SIG_IGN);
  TunnelBed bed({.payload_bytes = 1024, .nofile_soft = 1024});
  bed.start();
  ManyEcho echo(bed.ssh().target_ns());
  ASSERT_TRUE(bed.up()) << bed.log_text();

  // All connections first, each held open; then every one of them must echo.
  const int answered = velmora::testing::in_netns(bed.ssh().client_ns(), [] {
    std::vector<int> fds;
    for (int i = 0; i < kFlows; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Bounds reads, writes and, on Linux, the connect too, so a stuck flow is a missing answer
      // after 20 seconds rather than a hung test.
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in sa = target_address(kManyEchoPort);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
    // Every message is written before the first reply is read, so the flows carry data side by
    // side.
    for (size_t i = 0; i < fds.size(); ++i) {
      std::string msg = fmt::format("flow {:04}", i);
      (void)!::write(fds[i], msg.data(), msg.size());
    }
    int ok = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      std::string want = fmt::format("flow {:04}", i), got;
      char buf[64];
      // TCP may deliver the nine bytes of "flow 0007" in pieces, so reading goes on for the rest;
      // a timeout or close leaves `got` short and the flow uncounted.
      while (got.size() < want.size()) {
        ssize_t n = ::read(fds[i], buf, want.size() - got.size());
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ok += got == want;
    }
    for (int fd : fds) ::close(fd);
    return ok;
  });
  EXPECT_EQ(answered, kFlows);
  const std::string log = bed.log_text();
  const auto first = log.find("Too many open files");
  // Checked apart from the count, as a descriptor error can be logged without costing an answer.
  EXPECT_EQ(first, std::string::npos)
      << log.substr(log.rfind('\n', first) + 1, log.find('\n', first) - log.rfind('\n', first));

  bed.signal(SIGTERM);
  auto st = bed.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(st) << bed.log_text();
  EXPECT_EQ(st->code, 0);
}

}  // namespace
