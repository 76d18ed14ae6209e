// The Linux kernel as the stack's peer, through a TUN device in a namespace made by the test.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "netstack/support/kernel_peer.hpp"

namespace velmora::netstack::testing {
namespace {

using namespace std::chrono_literals;

// Runs real kernel sockets against the stack and checks that the bytes arriving are the bytes
// sent. `upload` and `download` each drive one TCP connection on the calling thread and return a
// `Transfer`, whose `ok` holds only if the exchange finished and the digests agree. Tests that
// need both directions at once run the two helpers on separate threads and read the results after
// joining. Counters are read late, after `wait_for_idle`, because the stack may still be closing
// connections when the socket calls have returned.
struct Transfer {
  bool ok = false;
  std::string want, got;
};

// Kernel -> stack: send `bytes` of pattern `seed`, expect the stack's digest back.
Transfer upload(const NetnsTun& net, const std::string& addr, std::uint16_t port, std::size_t bytes,
                std::uint64_t seed) {
  Transfer t;
  int fd = net.socket(addr.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM);
  set_timeouts(fd, 45);
  if (connect_to(fd, addr, port)) {
    Pattern pat(seed);
    Sha256 h;
    // Data is hashed and sent in 256 KiB pieces, so 24 MiB takes 96 rounds without being held in
    // memory at once.
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t left = bytes;
    bool sent = true;
    while (left && sent) {
      std::size_t n = std::min(left, buf.size());
      pat.fill(buf.data(), n);
      h.update(buf.data(), n);
      sent = send_all(fd, buf.data(), n);
      left -= n;
    }
    t.want = h.hex();
    // Closing only the write side gives the digest service its EOF while the socket can still
    // receive the reply.
    if (sent && shutdown(fd, SHUT_WR) == 0) {
      std::string reply;
      t.ok = recv_all(fd, [&](const std::uint8_t* p, std::size_t n) {
        reply.append(reinterpret_cast<const char*>(p), n);
      });
      // The hex digest has no newline, so one ending the reply must go before the comparison.
      if (!reply.empty() && reply.back() == '\n') reply.pop_back();
      t.got = reply;
    }
  }
  ::close(fd);
  // After a failed connect both strings are empty and equal; `ok`, still false, keeps that from
  // passing.
  t.ok = t.ok && t.got == t.want;
  return t;
}

// Stack -> kernel: ask for `bytes` of pattern `seed`; the reader may pause after `pause_after`.
Transfer download(const NetnsTun& net, const std::string& addr, std::size_t bytes,
                  std::uint64_t seed, std::size_t pause_after = 0,
                  std::chrono::seconds pause = 0s) {
  Transfer t;
  int fd = net.socket(addr.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM);
  set_timeouts(fd, 45);
  if (pause_after) {
    int small = 65536;  // a small receive buffer closes the window soon
    // This must precede the connect, because the window scale is fixed in the SYN. An explicit
    // size also stops the kernel from growing the buffer by itself.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  if (connect_to(fd, addr, port_generate)) {
    std::string req = fmt::format("{} {}\n", bytes, seed);
    if (send_all(fd, reinterpret_cast<const std::uint8_t*>(req.data()), req.size())) {
      Sha256 h;
      std::size_t got = 0;
      bool paused = false;
      t.ok = recv_all(fd, [&](const std::uint8_t* p, std::size_t n) {
        h.update(p, n);
        got += n;
        // Sleeping inside the callback keeps this thread from reading the socket, so the receive
        // buffer fills. `paused` limits this to one sleep, at the first chunk that brings the
        // total to `pause_after` or beyond.
        if (pause_after && !paused && got >= pause_after) {
          paused = true;
          std::this_thread::sleep_for(pause);
        }
      });
      t.ok = t.ok && got == bytes;
      t.got = h.hex();
    }
  }
  ::close(fd);
  // The expected digest is computed even when the connection failed, so that the test's message
  // can show it.
  std::vector<std::uint8_t> all(bytes);
  Pattern(seed).fill(all.data(), bytes);
  t.want = sha256_hex(all.data(), bytes);
  t.ok = t.ok && t.got == t.want;
  return t;
}

void expect_clean_namespace(const NetnsTun& net) {
  auto s = net.nstat();
  EXPECT_EQ(s["TcpInCsumErrors"], 0u);
  EXPECT_EQ(s["UdpInCsumErrors"], 0u);
  EXPECT_EQ(s["TcpExtTCPAbortOnData"], 0u);
  EXPECT_EQ(s["TcpExtTCPAbortOnTimeout"], 0u);
  // Proves that the kernel counted traffic here, without which the zeroes above would say nothing.
  EXPECT_GT(s["TcpInSegs"], 0u);
}

// Polls for about 4 s (200 rounds of 20 ms) and then returns without a verdict, so callers must
// still assert what they need. Connections in `time_wait` are not counted as busy, since they
// linger after a normal close.
void wait_for_idle(const StackHarness& h) {
  for (int i = 0; i < 200; ++i) {
    Counters c = h.counters();
    std::uint64_t busy = 0;
    for (int s = 0; s < static_cast<int>(TcpState::count_); ++s)
      if (s != static_cast<int>(TcpState::time_wait)) busy += c.connections[s];
    if (busy == 0) return;
    std::this_thread::sleep_for(20ms);
  }
}

struct Case {
  const char* name;
  std::size_t mtu;
  const char* addr;
  Impairment up, down;
};

class Transfers : public ::testing::TestWithParam<Case> {};

TEST_P(Transfers, BothDirectionsKeepTheirDigest) {
  const Case& k = GetParam();
  NetnsTun net(k.mtu);
  Settings s;
  s.mtu = k.mtu;
  // Declared after `net`, so it is destroyed first, while the namespace still exists.
  StackHarness h(net, s, k.up, k.down);
  Transfer up, down;
  // The seeds differ between the two flows, so bytes crossing from one to the other would break a
  // digest.
  std::thread a([&] { up = upload(net, k.addr, port_digest, 24 << 20, 1); });
  std::thread b([&] { down = download(net, k.addr, 24 << 20, 2); });
  a.join();
  b.join();
  EXPECT_TRUE(up.ok) << "upload: want " << up.want << " got " << up.got;
  EXPECT_TRUE(down.ok) << "download: want " << down.want << " got " << down.got;
  wait_for_idle(h);
  Counters c = h.counters();
  EXPECT_EQ(c.resets_sent, 0u);
  EXPECT_EQ(h.stats().handler_errors, 0);
  EXPECT_EQ(c.in_state(TcpState::established), 0u);
  EXPECT_EQ(c.buffer_bytes, 0u);  // every buffer went back once drained
  // Retransmissions are required only where packets are dropped; the other cases are not held to
  // zero.
  if (k.up.drop_every || k.down.drop_every) EXPECT_GT(c.retransmissions, 0u);
  expect_clean_namespace(net);
}

// The names become test name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Kernel, Transfers,
    ::testing::Values(Case{"ipv4_1500", 1500, "10.99.0.2", {}, {}},
                      Case{"ipv6_1500", 1500, "fd99::2", {}, {}},
                      Case{"ipv4_9000", 9000, "10.99.0.2", {}, {}},
                      Case{"ipv4_loss_reorder", 1500, "10.99.0.2", {100, 37}, {100, 41}},
                      Case{"ipv6_loss_reorder", 1500, "fd99::2", {50, 23}, {50, 29}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Kernel, HalfCloseBothWaysAndUdp) {
  NetnsTun net(1500);
  StackHarness h(net, Settings{});
  for (const char* addr : {"10.99.0.2", "fd99::2"}) {
    SCOPED_TRACE(addr);
    bool v6 = std::string(addr).find(':') != std::string::npos;
    // The stack closes first; the kernel writes after reading the stack's FIN.
    int fd = net.socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM);
    set_timeouts(fd, 10);
    ASSERT_TRUE(connect_to(fd, addr, port_half_close));
    std::string got;
    // Reading ends at the stack's FIN, which closes only its direction; "world" can still go the
    // other way.
    EXPECT_TRUE(recv_all(fd, [&](const std::uint8_t* p, std::size_t n) {
      got.append(reinterpret_cast<const char*>(p), n);
    }));
    EXPECT_EQ(got, "hello");
    std::string w = "world";
    EXPECT_TRUE(send_all(fd, reinterpret_cast<const std::uint8_t*>(w.data()), w.size()));
    shutdown(fd, SHUT_WR);
    ::close(fd);
    // The kernel closes first: covered by the digest service, which answers after EOF.
    Transfer t = upload(net, addr, port_digest, 1000, 3);
    EXPECT_TRUE(t.ok);
    // UDP echo.
    int u = net.socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
    set_timeouts(u, 5);
    // Connecting a UDP socket sends nothing; it fixes the peer, so `send` needs no address and
    // `recv` takes datagrams from that peer only.
    ASSERT_TRUE(connect_to(u, addr, 5353));
    std::string q = "query";
    ASSERT_EQ(::send(u, q.data(), q.size(), 0), 5);
    char buf[64];
    EXPECT_EQ(::recv(u, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), q);
    ::close(u);
  }
  // One half close is expected per address family, hence two. The handler may finish after our
  // socket is closed, so allow it about 2 s.
  for (int i = 0; i < 100 && h.stats().half_close_ok < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.stats().half_close_ok, 2);
  wait_for_idle(h);
  EXPECT_EQ(h.counters().resets_sent, 0u);
  expect_clean_namespace(net);
}

TEST(Kernel, KeepalivesAreAnsweredSoIdleConnectionsSurvive) {
  NetnsTun net(1500);
  StackHarness h(net, Settings{});
  int fd = net.socket(AF_INET6, SOCK_STREAM);
  set_timeouts(fd, 10);
  int on = 1, idle = 1, intvl = 1, cnt = 2;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  ASSERT_TRUE(connect_to(fd, "fd99::2", port_echo));
  // Unanswered, the kernel would give up after about three seconds.
  std::this_thread::sleep_for(5s);
  std::uint8_t b = 'k', r = 0;
  EXPECT_TRUE(send_all(fd, &b, 1));
  EXPECT_EQ(::recv(fd, &r, 1, 0), 1);
  EXPECT_EQ(r, b);
  ::close(fd);
  // With a one-second idle time, roughly one probe a second falls in the 5 s sleep; asking for
  // three leaves slack.
  EXPECT_GE(net.nstat()["TcpExtTCPKeepAlive"], 3u);
  expect_clean_namespace(net);
}

TEST(Kernel, ApplicationKilledMidTransferResetsTheFlow) {
  NetnsTun net(1500);
  StackHarness h(net, Settings{});
  int fd = net.socket(AF_INET, SOCK_STREAM);
  set_timeouts(fd, 10);
  ASSERT_TRUE(connect_to(fd, "10.99.0.2", port_generate));
  std::string req = "100000000 4\n";
  ASSERT_TRUE(send_all(fd, reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
  char buf[4096];
  // At most 4096 of the 100000000 bytes are taken, so the transfer has begun but is far from done
  // at the close.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);  // unread data: the kernel resets
  for (int i = 0; i < 100 && h.stats().handler_errors == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.stats().handler_errors, 1);  // the writer heard the reset
  wait_for_idle(h);
  EXPECT_EQ(h.counters().in_state(TcpState::established), 0u);
  // At least one, not exactly one: the kernel can answer each segment still in flight with its own
  // reset.
  EXPECT_GE(h.counters().resets_received, 1u);
}

TEST(Kernel, ReadersPausedForThirtySecondsResume) {
  NetnsTun net(1500);
  StackHarness h(net, Settings{});
  Transfer down, up;
  // The kernel's reader pauses: the stack probes a zero window. The stack's reader pauses:
  // the kernel probes ours.
  std::thread a([&] { down = download(net, "10.99.0.2", 8 << 20, 5, 1 << 20, 30s); });
  // The socket timeouts of 45 are longer than the 30 s pause, so a stalled send or receive
  // outlasts it.
  std::thread b([&] { up = upload(net, "10.99.0.2", port_slow_digest, 8 << 20, 6); });
  a.join();
  b.join();
  EXPECT_TRUE(down.ok);
  EXPECT_TRUE(up.ok);
  wait_for_idle(h);
  EXPECT_EQ(h.counters().resets_sent, 0u);
  expect_clean_namespace(net);
}

}  // namespace
}  // namespace velmora::netstack::testing
