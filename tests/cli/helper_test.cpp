// The server-side helper modes as the dispatcher runs them: they end with status 0 when their
// standard input ends (here at once: it is a file or /dev/null) and fail plainly on a bad start.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cli/support/run_binary.hpp"

namespace velmora {
namespace {

// Whether this machine lets a process listen on the IPv6 loopback.
bool can_listen_on_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

TEST(HelperModes, EndWhenStandardInputEnds) {
  const bool ipv6 = can_listen_on_ipv6_loopback();
  // `helper socks` reads the run's credential first.
  const std::string credential = "/tmp/velmora-helper-test-" + std::to_string(::getpid());
  std::ofstream(credential) << "SOCKS5-AUTH velmora 00112233445566778899aabbccddeeff\n";
  const std::string other = credential + "-other";
  std::ofstream(other) << "hello\n";
  // Repeated: the end of input and a start-up failure race with the dispatcher's wait.
  for (int i = 0; i < 5; ++i) {
    test::RunResult socks = test::run_velmora({"helper", "socks"}, {}, credential);
    EXPECT_EQ(socks.status, 0);
    EXPECT_EQ(socks.out.rfind("LISTEN 127.0.0.1:", 0), 0u) << socks.out;

    // The session ended before the credential came: nothing listens, and that is no failure.
    test::RunResult early = test::run_velmora({"helper", "socks"});
    EXPECT_EQ(early.status, 0) << early.err;
    EXPECT_EQ(early.out, "");

    test::RunResult bad = test::run_velmora({"helper", "socks"}, {}, other);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(test::first_line(bad.err), "Error: helper: bad credential line");

    test::RunResult socks6 =
        test::run_velmora({"helper", "socks", "--listen", "[::1]:0"}, {}, credential);
    if (ipv6) {
      EXPECT_EQ(socks6.status, 0) << socks6.err;
      EXPECT_EQ(socks6.out.rfind("LISTEN [::1]:", 0), 0u) << socks6.out;
    } else {
      // A host without IPv6 loopback cannot bind it; that is reported, not hidden.
      EXPECT_EQ(socks6.status, 1);
      EXPECT_EQ(socks6.out, "");
      EXPECT_EQ(socks6.err.rfind("Error: ", 0), 0u) << socks6.err;
    }

    test::RunResult refused = test::run_velmora({"helper", "socks", "--listen", "10.0.0.1:0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(test::first_line(refused.err),
              "Error: helper SOCKS5 must listen on loopback, got 10.0.0.1:0");

    test::RunResult udp = test::run_velmora({"helper", "udp"});
    EXPECT_EQ(udp.status, 0);
    EXPECT_EQ(udp.out, "VELMORA/1\n");
  }
  ::unlink(credential.c_str());
  ::unlink(other.c_str());
}

}  // namespace
}  // namespace velmora
