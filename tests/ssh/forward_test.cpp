// The local side of the forward: the free-port pick, the SOCKS5 greeting probe, and the
// transport choices that start nothing.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/error.hpp"
#include "config/config.hpp"
#include "ssh/helper.hpp"
#include "ssh/support/coro.hpp"
#include "ssh/transport.hpp"
#include "ssh/udp_session.hpp"

using namespace velmora;
using asio::ip::tcp;

namespace {

// Checks the client half of the tunnel without an ssh server. greet() plays a SOCKS5 server on
// loopback and turns the outcome of probe_socks_greeting into a string, empty for success, which
// the greeting cases compare. The transport, IPv6 and UDP helper tests point ssh_bin at a path
// that does not exist, so their expected results must be reached without a working ssh. Coroutines
// go through run_coro, which gives each call a fresh io_context and rethrows what the coroutine
// threw.
const Socks5Credential kCredential{"velmora", "0123456789abcdef0123456789abcdef"};

// Answers one connection's greeting with `answer`, after checking that the probe sent the
// greeting and the credential in one piece, byte for byte.
std::string greet(std::vector<uint8_t> answer) {
  try {
    velmora::testing::run_coro<int>([&]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto server = [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
        // 5, 1, 2 offers one method, username/password; 1, 7 opens the login with a seven-byte
        // name, and 32 is the length of the password appended below.
        std::vector<uint8_t> want{5, 1, 2, 1, 7, 'v', 'e', 'l', 'm', 'o', 'r', 'a', 32};
        want.insert(want.end(), kCredential.password.begin(), kCredential.password.end());
        std::vector<uint8_t> hello(want.size());
        // Nothing is answered until the whole message is in, so a probe that held the credential
        // back until the method reply would stall here.
        co_await asio::async_read(s, asio::buffer(hello), asio::use_awaitable);
        EXPECT_EQ(hello, want);
        co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
      };
      // The acceptor already listens, so the probe can connect before this coroutine reaches its
      // accept.
      asio::co_spawn(ex, server(), asio::detached);
      co_await probe_socks_greeting(acc.local_endpoint(), kCredential);
      co_return 0;
    });
    return "";
  } catch (const Error& e) {
    return e.full();
  }
}

TEST(SocksGreeting, AcceptsTheRunsCredentialOnly) {
  EXPECT_EQ(greet({5, 2, 1, 0}), "");
  // No authentication is a valid SOCKS5 choice, yet the probe refuses it because it did not offer
  // that method.
  EXPECT_EQ(greet({5, 0}), "unexpected SOCKS greeting [5, 0]");
  EXPECT_EQ(greet({5, 255}), "unexpected SOCKS greeting [5, 255]");
  EXPECT_EQ(greet({4, 2}), "unexpected SOCKS greeting [4, 2]");
  // Method 2 is accepted here, so the error comes from the second stage and shows the login status
  // bytes.
  EXPECT_EQ(greet({5, 2, 1, 1}), "SOCKS5 authentication refused [1, 1]");
  // The server closes its socket after one byte, so the probe runs out of input in the middle of
  // the method reply.
  EXPECT_EQ(greet({5}), "End of file");
}

TEST(LocalPort, IsFreeLoopbackPort) {
  tcp::endpoint a = pick_local_port();
  EXPECT_EQ(a.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(a.port(), 0);
  asio::io_context io;
  // The constructor throws if the bind fails, which would fail the test.
  tcp::acceptor again(io, a);  // nobody holds it
}

TEST(Transport, ExternalProxyStartsNoSsh) {
  Config config;
  config.ssh_bin = "/nonexistent/ssh";  // any ssh start would fail loudly
  config.socks = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1080);
  config.udp = true;
  try {
    velmora::testing::run_coro<Transport>([&] { return connect_transport(config); });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(),
              "UDP gateway needs the built-in SSH tunnel; set udp=false to use an external SOCKS proxy");
  }
  // The same settings without UDP are accepted, and the proxy address is passed through unchanged.
  config.udp = false;
  Transport t = velmora::testing::run_coro<Transport>([&] { return connect_transport(config); });
  EXPECT_EQ(t.socks_addr, *config.socks);
  EXPECT_FALSE(t.server);
  EXPECT_FALSE(t.session);
}

TEST(Transport, Ipv6ModeSettledWithoutServer) {
  Config config;
  config.ssh_bin = "/nonexistent/ssh";
  SshSession session;  // a session whose commands could not run
  session.control_path = "/nonexistent/control";
  for (Ipv6Mode m : {Ipv6Mode::on, Ipv6Mode::off, Ipv6Mode::block}) {
    config.ipv6 = m;
    // The session cannot run a command, so an explicit mode has to come back from the settings
    // alone.
    EXPECT_EQ(velmora::testing::run_coro<Ipv6Mode>([&] { return probe_server_ipv6(config, &session); }), m);
  }
  config.ipv6 = Ipv6Mode::automatic;
  EXPECT_EQ(velmora::testing::run_coro<Ipv6Mode>([&] { return probe_server_ipv6(config, nullptr); }),
            Ipv6Mode::block);
  // A probe that cannot run counts as no IPv6.
  EXPECT_EQ(velmora::testing::run_coro<Ipv6Mode>([&] { return probe_server_ipv6(config, &session); }),
            Ipv6Mode::block);
}

TEST(UdpHelper, NothingWithoutUdpAndNoneWithoutSession) {
  Config config;
  config.ssh_bin = "/nonexistent/ssh";
  config.udp = false;
  SshSession session;
  auto spawn = [&](const SshSession* s) {
    return velmora::testing::run_coro<std::optional<UdpHelperProcess>>(
        [&] { return spawn_udp_helper(config, s); });
  };
  // With UDP off the result is empty whether or not there is a session; the missing session
  // becomes an error once UDP is on.
  EXPECT_FALSE(spawn(nullptr));
  EXPECT_FALSE(spawn(&session));
  config.udp = true;
  try {
    spawn(nullptr);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "UDP gateway needs the built-in SSH tunnel");
  }
}

}  // namespace
